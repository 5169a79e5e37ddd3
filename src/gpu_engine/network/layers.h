// The network's layer operations on the device: convolutions whose
// parameters come from the model (folded with their batch normalisation or
// with a bias) and are uploaded once per runtime, and the small per-channel
// and per-position operations between them.
//
// Every operation borrows its inputs, enqueues its kernel without waiting and
// returns a new tensor (l2_normalize_in_place rewrites its own). Everything a
// kernel will index is checked on the host first: a model whose shapes do
// not fit together is refused with a message, never handed to a kernel that
// would read past a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gpu_engine/runtime.h"
#include "tln/tln_model.h"

namespace rc::gpu {

// Activation codes of tln_conv2d.
enum class Activation : int32_t { none = 0, hard_swish = 1, sigmoid = 2 };

// One inference's view of its runtime and model.
struct Network {
    TinyLocateRuntime& runtime;
    const tln::TlnModel& model;
    std::string hash;  // the model's content hash in decimal: the weight-cache key prefix

    Network(TinyLocateRuntime& rt, const tln::TlnModel& m);
};

// Weight-cache keys. Keys start with the content hash, so two models never
// share an entry and a file re-read with the same bytes finds its weights.
std::string folded_key(std::string_view hash, std::string_view conv_prefix);  // "{hash}:{P}:folded"
std::string bias_key(std::string_view hash, std::string_view prefix);         // "{hash}:{P}:bias"
std::string projection_key(std::string_view hash);                            // "{hash}:encoder.project"

struct ConvShape {
    uint64_t out_channels = 0;
    uint64_t kernel = 1;  // square side k
    uint64_t stride = 1;
    uint64_t padding = 0;
    uint64_t groups = 1;
    Activation activation = Activation::none;
};

// Everything tln_conv2d will index for a layer on `in_channels` channels,
// checked against its parameter counts: the groups divide both channel
// counts, the weight holds out x in / groups x k x k values (and fewer than
// 2^31), the bias out values. `layer` names the layer in messages.
Status check_conv_parameters(uint64_t in_channels, uint64_t weight_count, uint64_t bias_count, const ConvShape& shape,
                             std::string_view layer);

// Output rows (or columns) of a convolution: (n + 2 padding - k) / stride + 1.
// Refused when the padded input is smaller than the kernel, where that
// difference would wrap around.
Result<uint64_t> conv_output_size(uint64_t input, const ConvShape& shape, std::string_view layer);

// Runs tln_conv2d with the parameters cached under `key`, uploading `weights`
// and `bias` first when the key is absent (they are ignored when present).
// `layer` names the layer in messages.
Result<DeviceTensor> run_conv2d(Network& net, const std::string& key, std::string_view layer, const DeviceTensor& input,
                                const std::vector<float>& weights, const std::vector<float>& bias,
                                const ConvShape& shape);

// Convolution `conv_prefix` with the batch normalisation `norm_prefix` folded
// into it; padding k / 2.
Result<DeviceTensor> conv_bn_layer(Network& net, const DeviceTensor& input, std::string_view conv_prefix,
                                   std::string_view norm_prefix, uint64_t stride, uint64_t groups,
                                   Activation activation);

// Convolution `prefix` with its own bias; stride 1, padding k / 2, one group.
Result<DeviceTensor> conv_bias_layer(Network& net, const DeviceTensor& input, std::string_view prefix,
                                     Activation activation);

// C x H x W to the C x 1 x 1 means of its channels.
Result<DeviceTensor> channel_mean(Network& net, const DeviceTensor& input);

// Each channel of `input` times its value of `scale` (C x 1 x 1). `layer`
// names the attention in the message that refuses a scale of another size.
Result<DeviceTensor> channel_multiply(Network& net, const DeviceTensor& input, const DeviceTensor& scale,
                                      std::string_view layer);

// a + b; "residual tensor shape mismatch" unless the shapes are equal.
Result<DeviceTensor> add_tensors(Network& net, const DeviceTensor& a, const DeviceTensor& b);

// Rescales the vector of channels at every position to unit length.
Result<DeviceTensor> l2_normalize_in_place(Network& net, DeviceTensor tensor);

}  // namespace rc::gpu
