#include "gpu_engine/network/layers.h"

#include <utility>

#include "gpu_engine/network/batch_norm.h"
#include "gpu_engine/network/planar_image.h"

namespace rc::gpu {

namespace {

constexpr uint64_t kCountOverflow = UINT64_MAX;

// a * b, or kCountOverflow when the product does not fit.
uint64_t checked_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return kCountOverflow;
    return a * b;
}

std::string layer_text(std::string_view layer) { return "TinyLocate layer " + std::string(layer) + ": "; }

// Engine failures are OSErrors, whatever the model lookup calls them.
Result<const tln::TlnTensor*> find_engine_tensor(const Network& net, const std::string& name) {
    auto found = tln::find_tensor(net.model, name);
    if (!found) return os_error(std::move(found).failure().message);
    return *found;
}

Result<std::vector<float>> find_widened(const Network& net, const std::string& name) {
    auto found = find_engine_tensor(net, name);
    if (!found) return std::move(found).failure();
    return tln::tensor_to_f32(**found);
}

// The kernel side of a convolution weight: dims[2], which a weight of rank
// below three does not have.
Result<uint64_t> kernel_side(const tln::TlnTensor& weight, const char* rank_message) {
    if (weight.dims.size() < 3) return os_error(rank_message);
    return weight.dims[2];
}

Result<DeviceBuffer> new_output(const Network& net, uint64_t channels, uint64_t height, uint64_t width,
                                std::string_view layer) {
    const std::string what = "output of " + std::string(layer);
    if (auto size = check_tensor_size(channels, height, width, what.c_str()); !size) return std::move(size).failure();
    return alloc_zeroed_buffer(net.runtime.stream, channels * height * width);
}

Status launch(const Network& net, const char* kernel_name, uint64_t n, std::initializer_list<KernelArg> args) {
    auto kernel = get_kernel(net.runtime.module, kernel_name);
    if (!kernel) return std::move(kernel).failure();
    return launch_kernel(net.runtime.stream, *kernel, n, args);
}

}  // namespace

Status check_conv_parameters(uint64_t in_channels, uint64_t weight_count, uint64_t bias_count, const ConvShape& shape,
                             std::string_view layer) {
    const uint64_t in = in_channels;
    const uint64_t out = shape.out_channels;
    if (shape.groups == 0 || in % shape.groups != 0 || out % shape.groups != 0)
        return os_error(layer_text(layer) + std::to_string(in) + " input and " + std::to_string(out) +
                        " output channels do not split into " + std::to_string(shape.groups) + " groups");
    const uint64_t expected =
        checked_product(checked_product(checked_product(out, in / shape.groups), shape.kernel), shape.kernel);
    if (weight_count != expected || weight_count > kMaxTensorValues)
        return os_error(layer_text(layer) + "weight holds " + std::to_string(weight_count) + " values where " +
                        std::to_string(out) + " x " + std::to_string(in / shape.groups) + " x " +
                        std::to_string(shape.kernel) + " x " + std::to_string(shape.kernel) + " are needed");
    if (bias_count != out)
        return os_error(layer_text(layer) + "bias holds " + std::to_string(bias_count) + " values where " +
                        std::to_string(out) + " are needed");
    return {};
}

Network::Network(TinyLocateRuntime& rt, const tln::TlnModel& m)
    : runtime(rt), model(m), hash(std::to_string(m.content_hash)) {}

std::string folded_key(std::string_view hash, std::string_view conv_prefix) {
    return std::string(hash) + ":" + std::string(conv_prefix) + ":folded";
}

std::string bias_key(std::string_view hash, std::string_view prefix) {
    return std::string(hash) + ":" + std::string(prefix) + ":bias";
}

std::string projection_key(std::string_view hash) { return std::string(hash) + ":encoder.project"; }

Result<uint64_t> conv_output_size(uint64_t input, const ConvShape& shape, std::string_view layer) {
    // 2 padding = 2 (k / 2) <= k, so the sum cannot overflow before k is subtracted
    // unless the input itself is near 2^64, which no tensor is.
    const uint64_t padded = input + 2 * shape.padding;
    if (padded < shape.kernel || shape.stride == 0)
        return os_error(layer_text(layer) + std::to_string(shape.kernel) + " x " + std::to_string(shape.kernel) +
                        " kernel is larger than its padded input of " + std::to_string(input) + " rows or columns");
    return (padded - shape.kernel) / shape.stride + 1;
}

Result<DeviceTensor> run_conv2d(Network& net, const std::string& key, std::string_view layer, const DeviceTensor& input,
                                const std::vector<float>& weights, const std::vector<float>& bias,
                                const ConvShape& shape) {
    auto out_height = conv_output_size(input.height, shape, layer);
    if (!out_height) return std::move(out_height).failure();
    auto out_width = conv_output_size(input.width, shape, layer);
    if (!out_width) return std::move(out_width).failure();

    const WeightEntry* entry = net.runtime.weights.find(key);
    const uint64_t weight_count = entry ? entry->weights.length() : weights.size();
    const uint64_t bias_count = entry ? entry->bias.length() : bias.size();
    if (auto fits = check_conv_parameters(input.channels, weight_count, bias_count, shape, layer); !fits)
        return std::move(fits).failure();
    if (entry == nullptr) {
        auto device_weights = upload_buffer(net.runtime.stream, weights);
        if (!device_weights) return std::move(device_weights).failure();
        auto device_bias = upload_buffer(net.runtime.stream, bias);
        if (!device_bias) return std::move(device_bias).failure();
        entry = &net.runtime.weights.insert(key, std::move(*device_weights), std::move(*device_bias));
    }

    auto output = new_output(net, shape.out_channels, *out_height, *out_width, layer);
    if (!output) return std::move(output).failure();
    const uint64_t n = shape.out_channels * *out_height * *out_width;
    using A = KernelArg;
    auto launched =
        launch(net, "tln_conv2d", n,
               {A(input), A(entry->weights), A(entry->bias), A(*output), A::int32(input.channels),
                A::int32(input.height), A::int32(input.width), A::int32(shape.out_channels), A::int32(*out_height),
                A::int32(*out_width), A::int32(shape.kernel), A::int32(shape.stride), A::int32(shape.padding),
                A::int32(shape.groups), A::int32(static_cast<uint64_t>(static_cast<int64_t>(shape.activation)))});
    if (!launched) return std::move(launched).failure();
    return DeviceTensor{std::move(*output), shape.out_channels, *out_height, *out_width};
}

Result<DeviceTensor> conv_bn_layer(Network& net, const DeviceTensor& input, std::string_view conv_prefix,
                                   std::string_view norm_prefix, uint64_t stride, uint64_t groups,
                                   Activation activation) {
    constexpr const char* kRankMessage = "convolution weight must be rank four";
    const std::string conv(conv_prefix);
    auto weight = find_engine_tensor(net, conv + ".weight");
    if (!weight) return std::move(weight).failure();
    auto k = kernel_side(**weight, kRankMessage);
    if (!k) return std::move(k).failure();
    const uint64_t out_channels = (*weight)->dims[0];
    const ConvShape shape{out_channels, *k, stride, *k / 2, groups, activation};

    const std::string key = folded_key(net.hash, conv_prefix);
    if (net.runtime.weights.find(key) != nullptr) return run_conv2d(net, key, conv_prefix, input, {}, {}, shape);

    if ((*weight)->dims.size() != 4) return os_error(kRankMessage);
    const std::string norm(norm_prefix);
    std::vector<float> parameters[4];
    const char* suffixes[4] = {".weight", ".bias", ".running_mean", ".running_var"};
    for (int i = 0; i < 4; ++i) {
        auto values = find_widened(net, norm + suffixes[i]);
        if (!values) return std::move(values).failure();
        parameters[i] = std::move(*values);
    }
    for (const auto& values : parameters)
        if (values.size() != out_channels) return os_error("batch-normalization tensor shape mismatch");

    std::vector<float> weights = tln::tensor_to_f32(**weight);
    const std::vector<float> bias =
        fold_batch_norm(weights, NormParameters{parameters[0], parameters[1], parameters[2], parameters[3]},
                        static_cast<size_t>(out_channels));
    return run_conv2d(net, key, conv_prefix, input, weights, bias, shape);
}

Result<DeviceTensor> conv_bias_layer(Network& net, const DeviceTensor& input, std::string_view prefix,
                                     Activation activation) {
    const std::string name(prefix);
    auto weight = find_engine_tensor(net, name + ".weight");
    if (!weight) return std::move(weight).failure();
    const std::string rank_message = "convolution weight " + name + ".weight must have rank three or more";
    auto k = kernel_side(**weight, rank_message.c_str());
    if (!k) return std::move(k).failure();
    const ConvShape shape{(*weight)->dims[0], *k, 1, *k / 2, 1, activation};

    const std::string key = bias_key(net.hash, prefix);
    if (net.runtime.weights.find(key) != nullptr) return run_conv2d(net, key, prefix, input, {}, {}, shape);
    const std::vector<float> weights = tln::tensor_to_f32(**weight);
    auto bias = find_widened(net, name + ".bias");
    if (!bias) return std::move(bias).failure();
    return run_conv2d(net, key, prefix, input, weights, *bias, shape);
}

Result<DeviceTensor> channel_mean(Network& net, const DeviceTensor& input) {
    auto output = new_output(net, input.channels, 1, 1, "channel mean");
    if (!output) return std::move(output).failure();
    using A = KernelArg;
    auto launched =
        launch(net, "tln_channel_mean", input.channels,
               {A(input), A(*output), A::int32(input.channels), A::int32(input.height), A::int32(input.width)});
    if (!launched) return std::move(launched).failure();
    return DeviceTensor{std::move(*output), input.channels, 1, 1};
}

Result<DeviceTensor> channel_multiply(Network& net, const DeviceTensor& input, const DeviceTensor& scale,
                                      std::string_view layer) {
    if (scale.channels != input.channels || scale.height != 1 || scale.width != 1)
        return os_error(layer_text(layer) + "attention of " + std::to_string(scale.channels) + " x " +
                        std::to_string(scale.height) + " x " + std::to_string(scale.width) + " values cannot scale " +
                        std::to_string(input.channels) + " channels");
    auto output = new_output(net, input.channels, input.height, input.width, layer);
    if (!output) return std::move(output).failure();
    const uint64_t plane = input.height * input.width;
    using A = KernelArg;
    auto launched = launch(net, "tln_channel_multiply", input.channels * plane,
                           {A(input), A(scale), A(*output), A::int32(input.channels), A::int32(plane)});
    if (!launched) return std::move(launched).failure();
    return DeviceTensor{std::move(*output), input.channels, input.height, input.width};
}

Result<DeviceTensor> add_tensors(Network& net, const DeviceTensor& a, const DeviceTensor& b) {
    if (a.channels != b.channels || a.height != b.height || a.width != b.width)
        return os_error("residual tensor shape mismatch");
    auto output = new_output(net, a.channels, a.height, a.width, "residual");
    if (!output) return std::move(output).failure();
    const uint64_t count = a.channels * a.height * a.width;
    using A = KernelArg;
    auto launched = launch(net, "tln_add", count, {A(a), A(b), A(*output), A::int32(count)});
    if (!launched) return std::move(launched).failure();
    return DeviceTensor{std::move(*output), a.channels, a.height, a.width};
}

Result<DeviceTensor> l2_normalize_in_place(Network& net, DeviceTensor tensor) {
    const uint64_t plane = tensor.height * tensor.width;
    using A = KernelArg;
    auto launched = launch(net, "tln_l2_normalize", plane, {A(tensor), A::int32(tensor.channels), A::int32(plane)});
    if (!launched) return std::move(launched).failure();
    return tensor;
}

}  // namespace rc::gpu
