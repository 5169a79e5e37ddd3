#include "gpu_engine/network/encoder.h"

#include <optional>
#include <string>
#include <utility>

namespace rc::gpu {

namespace {

Result<DeviceTensor> run_block(Network& net, const BlockRow& block, DeviceTensor x) {
    const std::string p = block.prefix;
    auto e = conv_bn_layer(net, x, p + ".expand.0", p + ".expand.1", 1, 1, Activation::hard_swish);
    if (!e) return std::move(e).failure();
    auto d = conv_bn_layer(net, *e, p + ".depthwise.0", p + ".depthwise.1", block.stride, e->channels,
                           Activation::hard_swish);
    if (!d) return std::move(d).failure();
    auto m = channel_mean(net, *d);
    if (!m) return std::move(m).failure();
    auto r = conv_bias_layer(net, *m, p + ".attention.reduce", Activation::hard_swish);
    if (!r) return std::move(r).failure();
    auto a = conv_bias_layer(net, *r, p + ".attention.expand", Activation::sigmoid);
    if (!a) return std::move(a).failure();
    auto g = channel_multiply(net, *d, *a, p + ".attention");
    if (!g) return std::move(g).failure();
    auto projected = conv_bn_layer(net, *g, p + ".project.0", p + ".project.1", 1, 1, Activation::none);
    if (!projected) return std::move(projected).failure();
    if (!adds_residual(block, x.channels)) return projected;
    return add_tensors(net, x, *projected);  // the block input first
}

Result<DeviceTensor> project(Network& net, const DeviceTensor& x) {
    auto weight = tln::find_tensor(net.model, "encoder.project.weight");
    if (!weight) return os_error(std::move(weight).failure().message);
    const uint64_t depth = (*weight)->dims[0];
    const std::string key = projection_key(net.hash);
    std::vector<float> weights, bias;
    if (net.runtime.weights.find(key) == nullptr) {
        weights = tln::tensor_to_f32(**weight);
        bias.assign(static_cast<size_t>(depth), 0.0f);
    }
    // A 1 x 1 convolution whatever the weight's other dimensions say.
    const ConvShape shape{depth, 1, 1, 0, 1, Activation::none};
    return run_conv2d(net, key, "encoder.project", x, weights, bias, shape);
}

}  // namespace

Result<DeviceTensor> encode_image(Network& net, DeviceTensor input) {
    std::optional<DeviceTensor> image(std::move(input));
    auto stem = conv_bn_layer(net, *image, "encoder.stem.0", "encoder.stem.1", 2, 1, Activation::hard_swish);
    image.reset();
    if (!stem) return std::move(stem).failure();
    DeviceTensor x = std::move(*stem);
    for (const BlockRow& block : kBlockTable) {
        auto next = run_block(net, block, std::move(x));
        if (!next) return std::move(next).failure();
        x = std::move(*next);
    }
    auto features = project(net, x);
    if (!features) return std::move(features).failure();
    return l2_normalize_in_place(net, std::move(*features));
}

}  // namespace rc::gpu
