#include "gpu_engine/self_test.h"

#include <optional>
#include <string>
#include <vector>

#include "gpu_engine/runtime.h"

namespace rc::gpu {

namespace {

// The fixed case on the device: its four output values, read back after one
// wait for the stream, or nothing if a driver call fails. Its buffers are
// dropped on return.
std::optional<std::vector<float>> run_case(const GpuStream& stream, CUfunction kernel) {
    // 1 + 2x for x = 1..4: one fused multiply-add each, exact on any device.
    const float input_values[] = {1.0f, 2.0f, 3.0f, 4.0f};
    const float weight_values[] = {2.0f};
    const float bias_values[] = {1.0f};
    auto input = alloc_buffer(stream, 4);
    if (!input || !copy_to_device(stream, input_values, *input)) return std::nullopt;
    auto weight = upload_buffer(stream, weight_values);
    if (!weight) return std::nullopt;
    auto bias = upload_buffer(stream, bias_values);
    if (!bias) return std::nullopt;
    auto output = alloc_zeroed_buffer(stream, 4);
    if (!output) return std::nullopt;

    // input, weights, bias, output, then in_channels, in_height, in_width,
    // out_channels, out_height, out_width, kernel_size, stride, padding,
    // groups, activation (none).
    if (!launch_kernel(stream, kernel, 4,
                       {*input, *weight, *bias, *output, KernelArg::int32(1), KernelArg::int32(2), KernelArg::int32(2),
                        KernelArg::int32(1), KernelArg::int32(2), KernelArg::int32(2), KernelArg::int32(1),
                        KernelArg::int32(1), KernelArg::int32(0), KernelArg::int32(1), KernelArg::int32(0)}))
        return std::nullopt;
    auto result = download_buffer(stream, *output);
    if (!result) return std::nullopt;
    // The copy may land after it returns: the vector is read only after the
    // wait, and kept if the wait fails.
    if (!synchronize_stream(stream)) {
        keep_unwaited_read_back(std::move(*result));
        return std::nullopt;
    }
    return std::move(*result);
}

}  // namespace

bool run_gpu_self_test() {
    // Declared first, so that it puts the caller's context back after
    // everything below is released.
    CallerContextScope caller;
    release_retired_runtimes();
    auto context = open_gpu_context(0);
    if (!context) return false;
    const GpuStream stream = default_stream(*context);
    const std::string text(kernel_ptx_text());
    auto module = load_ptx_module(*context, text);
    if (!module) return false;
    auto kernel = get_kernel(*module, "tln_conv2d");
    if (!kernel) return false;
    auto result = run_case(stream, *kernel);
    if (!result) return false;  // buffers still in use are freed after a wait as the context goes
    // Without memory pools the dropped buffers are freed now, without another
    // wait: the stream was idle after the read-back.
    context->release_dropped_buffers(true);
    // Exact comparison: a NaN compares unequal.
    return *result == std::vector<float>{3.0f, 5.0f, 7.0f, 9.0f};
    // The module, then the context are released on return.
}

}  // namespace rc::gpu
