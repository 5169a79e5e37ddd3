#include "gpu_engine/network/model_check.h"

#include <string>
#include <string_view>

#include "gpu_engine/network/encoder.h"
#include "gpu_engine/network/layers.h"

namespace rc::gpu {

namespace {

// binary16: exponent bits all set is an infinity or a NaN.
bool finite(uint16_t h) { return (h & 0x7C00u) != 0x7C00u; }
// Below zero: the sign set on anything but zero (a NaN is caught as not finite).
bool negative(uint16_t h) { return (h & 0x8000u) != 0 && (h & 0x7FFFu) != 0; }

Result<const tln::TlnTensor*> find(const tln::TlnModel& model, const std::string& name) {
    auto found = tln::find_tensor(model, name);
    if (!found) return os_error(std::move(found).failure().message);
    for (uint16_t h : (*found)->data)
        if (!finite(h)) return os_error("TinyLocate tensor " + name + " holds values that are not finite");
    return *found;
}

// A layer's output width, as the engine will compute it.
using Width = Result<uint64_t>;

Width conv_bn(const tln::TlnModel& model, uint64_t in, const std::string& conv, const std::string& norm,
              bool depthwise) {
    auto weight = find(model, conv + ".weight");
    if (!weight) return std::move(weight).failure();
    if ((*weight)->dims.size() != 4) return os_error("convolution weight must be rank four");
    const uint64_t out = (*weight)->dims[0];
    const char* fields[4] = {".weight", ".bias", ".running_mean", ".running_var"};
    const tln::TlnTensor* vectors[4] = {};
    for (int i = 0; i < 4; ++i) {
        auto found = find(model, norm + fields[i]);
        if (!found) return std::move(found).failure();
        vectors[i] = *found;
    }
    for (const tln::TlnTensor* vector : vectors)
        if (vector->data.size() != out) return os_error("batch-normalization tensor shape mismatch");
    for (uint16_t h : vectors[3]->data)
        if (negative(h)) return os_error("TinyLocate tensor " + norm + ".running_var holds a negative variance");
    const uint64_t k = (*weight)->dims[2];
    const ConvShape shape{out, k, 1, k / 2, depthwise ? in : 1, Activation::none};
    if (auto fits = check_conv_parameters(in, (*weight)->data.size(), out, shape, conv); !fits)
        return std::move(fits).failure();
    return out;
}

Width conv_bias(const tln::TlnModel& model, uint64_t in, const std::string& prefix) {
    auto weight = find(model, prefix + ".weight");
    if (!weight) return std::move(weight).failure();
    if ((*weight)->dims.size() < 3)
        return os_error("convolution weight " + prefix + ".weight must have rank three or more");
    auto bias = find(model, prefix + ".bias");
    if (!bias) return std::move(bias).failure();
    const uint64_t out = (*weight)->dims[0];
    const uint64_t k = (*weight)->dims[2];
    const ConvShape shape{out, k, 1, k / 2, 1, Activation::none};
    if (auto fits = check_conv_parameters(in, (*weight)->data.size(), (*bias)->data.size(), shape, prefix); !fits)
        return std::move(fits).failure();
    return out;
}

Width block(const tln::TlnModel& model, uint64_t in, const BlockRow& row) {
    const std::string p = row.prefix;
    auto expanded = conv_bn(model, in, p + ".expand.0", p + ".expand.1", false);
    if (!expanded) return expanded;
    auto depthwise = conv_bn(model, *expanded, p + ".depthwise.0", p + ".depthwise.1", true);
    if (!depthwise) return depthwise;
    auto reduced = conv_bias(model, *depthwise, p + ".attention.reduce");
    if (!reduced) return reduced;
    auto attention = conv_bias(model, *reduced, p + ".attention.expand");
    if (!attention) return attention;
    if (*attention != *depthwise)
        return os_error("TinyLocate layer " + p + ".attention: attention of " + std::to_string(*attention) +
                        " channels cannot scale " + std::to_string(*depthwise) + " channels");
    auto projected = conv_bn(model, *depthwise, p + ".project.0", p + ".project.1", false);
    if (!projected) return projected;
    if (adds_residual(row, in) && *projected != in) return os_error("residual tensor shape mismatch");
    return projected;
}

Status head(const tln::TlnModel& model, uint64_t fused, const std::string& name, uint64_t channels) {
    auto hidden = conv_bn(model, fused, name + ".0.0", name + ".0.1", false);
    if (!hidden) return std::move(hidden).failure();
    auto out = conv_bias(model, *hidden, name + ".1");
    if (!out) return std::move(out).failure();
    if (*out != channels)
        return os_error("TinyLocate " + name + " head gives " + std::to_string(*out) + " channels where " +
                        std::to_string(channels) + " are needed");
    return {};
}

}  // namespace

Status check_network(const tln::TlnModel& model) {
    auto width = conv_bn(model, 3, "encoder.stem.0", "encoder.stem.1", false);
    if (!width) return std::move(width).failure();
    for (const BlockRow& row : kBlockTable) {
        width = block(model, *width, row);
        if (!width) return std::move(width).failure();
    }
    auto projection = find(model, "encoder.project.weight");
    if (!projection) return std::move(projection).failure();
    const uint64_t depth = (*projection)->dims[0];
    const ConvShape one_by_one{depth, 1, 1, 0, 1, Activation::none};
    if (auto fits = check_conv_parameters(*width, (*projection)->data.size(), depth, one_by_one, "encoder.project");
        !fits)
        return fits;
    // Both heads read the search features with the correlation channel added.
    if (auto fits = head(model, depth + 1, "objectness", 1); !fits) return fits;
    return head(model, depth + 1, "box", 4);
}

}  // namespace rc::gpu
