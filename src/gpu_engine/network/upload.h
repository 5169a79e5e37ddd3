// Image upload: packed RGB bytes to a 3 x height x width tensor on the device.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "gpu_engine/runtime.h"

namespace rc::gpu {

// Packed 8-bit RGB, row-major, three bytes a pixel; only the first
// 3 x width x height bytes are read. Borrowed for the duration of a call.
struct RgbImage {
    const uint8_t* pixels = nullptr;
    uint64_t length = 0;
    uint64_t width = 0;
    uint64_t height = 0;
};

// Converts on the host (rgb_to_planar), then allocates and enqueues the copy
// without waiting; the host planes are released once the driver has taken
// them.
Result<DeviceTensor> upload_rgb_image(const GpuStream& stream, const RgbImage& image);
// The second half of it: planes that rgb_to_planar made for a width x height
// image.
Result<DeviceTensor> upload_planes(const GpuStream& stream, std::span<const float> planes, uint64_t width,
                                   uint64_t height);

}  // namespace rc::gpu
