#include "gpu_engine/network/engine.h"

#include <string>
#include <utility>

#include "gpu_engine/network/encoder.h"
#include "gpu_engine/network/layers.h"
#include "gpu_engine/network/model_check.h"
#include "gpu_engine/network/planar_image.h"

namespace rc::gpu {

namespace {

std::string shape_text(uint64_t c, uint64_t h, uint64_t w) {
    return std::to_string(c) + " x " + std::to_string(h) + " x " + std::to_string(w);
}

Result<DeviceTensor> encode(Network& net, const RgbImage& image) {
    auto input = upload_rgb_image(net.runtime.stream, image);
    if (!input) return std::move(input).failure();
    return encode_image(net, std::move(*input));
}

// The search features with one more channel: at each position, the dot
// product of its unit feature vector with the reference vector.
Result<DeviceTensor> fuse_correlation(Network& net, const DeviceTensor& search, const DeviceTensor& reference) {
    if (reference.channels != search.channels || reference.height != 1 || reference.width != 1)
        return os_error("TinyLocate reference vector of " +
                        shape_text(reference.channels, reference.height, reference.width) +
                        " values does not match search features of " + std::to_string(search.channels) + " channels");
    const uint64_t depth = search.channels + 1;
    if (auto size = check_tensor_size(depth, search.height, search.width, "fused map"); !size)
        return std::move(size).failure();
    auto output = alloc_zeroed_buffer(net.runtime.stream, depth * search.height * search.width);
    if (!output) return std::move(output).failure();
    auto kernel = get_kernel(net.runtime.module, "tln_fuse_correlation");
    if (!kernel) return std::move(kernel).failure();
    const uint64_t plane = search.height * search.width;
    using A = KernelArg;
    auto launched = launch_kernel(net.runtime.stream, *kernel, plane,
                                  {A(search), A(reference), A(*output), A::int32(search.channels), A::int32(plane)});
    if (!launched) return std::move(launched).failure();
    return DeviceTensor{std::move(*output), depth, search.height, search.width};
}

Result<DeviceTensor> run_head(Network& net, const DeviceTensor& fused, const char* name, uint64_t channels) {
    const std::string head = name;
    auto hidden = conv_bn_layer(net, fused, head + ".0.0", head + ".0.1", 1, 1, Activation::hard_swish);
    if (!hidden) return std::move(hidden).failure();
    auto output = conv_bias_layer(net, *hidden, head + ".1", Activation::none);
    if (!output) return std::move(output).failure();
    // Decoding reads `channels` planes of the fused map's grid.
    if (output->channels != channels || output->height != fused.height || output->width != fused.width)
        return os_error("TinyLocate " + head + " head gives " +
                        shape_text(output->channels, output->height, output->width) + " values where " +
                        shape_text(channels, fused.height, fused.width) + " are needed");
    return output;
}

// The reference's mean feature rescaled to unit length, correlated with the
// search features. Both feature maps are released on return.
Result<DeviceTensor> correlate(Network& net, DeviceTensor reference, DeviceTensor search) {
    auto mean = channel_mean(net, reference);
    if (!mean) return std::move(mean).failure();
    auto vector = l2_normalize_in_place(net, std::move(*mean));
    if (!vector) return std::move(vector).failure();
    return fuse_correlation(net, search, *vector);
}

struct HeadOutputs {
    DeviceTensor objectness;  // 1 x H' x W' logits
    DeviceTensor boxes;       // 4 x H' x W': left, top, right and bottom extents
};

Result<HeadOutputs> run_heads(Network& net, DeviceTensor fused) {
    auto objectness = run_head(net, fused, "objectness", 1);
    if (!objectness) return std::move(objectness).failure();
    auto boxes = run_head(net, fused, "box", 4);
    if (!boxes) return std::move(boxes).failure();
    return HeadOutputs{std::move(*objectness), std::move(*boxes)};
}

struct HostOutputs {
    std::vector<float> objectness, boxes;
    uint64_t height = 0, width = 0;
};

// The two read-backs, then one explicit wait for the stream before the host
// reads them: a copy to pageable memory usually completes before it returns
// (the wait then finds nothing to do), but nothing here relies on it. Then
// the device outputs go, and buffers kept for later freeing (no memory
// pools) are freed without another wait: every operation that used them
// came before it.
Result<HostOutputs> read_back(Network& net, HeadOutputs heads) {
    const GpuStream& stream = net.runtime.stream;
    auto objectness = download_buffer(stream, heads.objectness.buffer);
    if (!objectness) return std::move(objectness).failure();
    auto boxes = download_buffer(stream, heads.boxes.buffer);
    if (!boxes) {
        // The first copy lands before its vector goes, or the vector stays.
        if (!synchronize_stream(stream)) keep_unwaited_read_back(std::move(*objectness));
        return std::move(boxes).failure();
    }
    if (auto waited = synchronize_stream(stream); !waited) {
        keep_unwaited_read_back(std::move(*objectness));
        keep_unwaited_read_back(std::move(*boxes));
        return std::move(waited).failure();
    }
    HostOutputs host{std::move(*objectness), std::move(*boxes), heads.objectness.height, heads.objectness.width};
    { HeadOutputs released = std::move(heads); }
    net.runtime.stream.context.release_dropped_buffers(true);
    return host;
}

Result<std::vector<Detection>> run_network(Network& net, const RgbImage& reference_image, const RgbImage& search_image,
                                           float confidence, uint64_t limit) {
    // The reference image's own refusals come first; then the whole network
    // is checked before anything is allocated, so that a hostile model can
    // neither reach a kernel nor make the device allocate for a layer that a
    // later layer would refuse.
    auto reference_planes =
        rgb_to_planar(reference_image.pixels, reference_image.length, reference_image.width, reference_image.height);
    if (!reference_planes) return std::move(reference_planes).failure();
    if (auto fits = check_network(net.model); !fits) return std::move(fits).failure();
    auto uploaded = upload_planes(net.runtime.stream, *reference_planes, reference_image.width, reference_image.height);
    if (!uploaded) return std::move(uploaded).failure();
    reference_planes = std::vector<float>{};  // the driver has taken them
    auto reference = encode_image(net, std::move(*uploaded));
    if (!reference) return std::move(reference).failure();
    auto search = encode(net, search_image);
    if (!search) return std::move(search).failure();
    auto fused = correlate(net, std::move(*reference), std::move(*search));
    if (!fused) return std::move(fused).failure();
    auto heads = run_heads(net, std::move(*fused));
    if (!heads) return std::move(heads).failure();

    auto host = read_back(net, std::move(*heads));
    if (!host) return std::move(host).failure();
    return decode_detections(host->objectness, host->boxes, host->height, host->width, confidence, limit);
}

}  // namespace

Result<std::vector<Detection>> infer_detections(const tln::TlnModel& model, const RgbImage& reference,
                                                const RgbImage& search, float confidence, uint64_t limit) {
    return with_runtime([&](TinyLocateRuntime& runtime) -> Result<std::vector<Detection>> {
        Network net(runtime, model);
        return run_network(net, reference, search, confidence, limit);
    });
}

}  // namespace rc::gpu
