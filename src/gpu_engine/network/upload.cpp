#include "gpu_engine/network/upload.h"

#include <utility>
#include <vector>

#include "gpu_engine/network/planar_image.h"

namespace rc::gpu {

Result<DeviceTensor> upload_rgb_image(const GpuStream& stream, const RgbImage& image) {
    auto planes = rgb_to_planar(image.pixels, image.length, image.width, image.height);
    if (!planes) return std::move(planes).failure();
    return upload_planes(stream, *planes, image.width, image.height);
}

Result<DeviceTensor> upload_planes(const GpuStream& stream, std::span<const float> planes, uint64_t width,
                                   uint64_t height) {
    auto buffer = alloc_buffer(stream, planes.size());
    if (!buffer) return std::move(buffer).failure();
    if (auto copied = copy_to_device(stream, planes, *buffer); !copied) return std::move(copied).failure();
    return DeviceTensor{std::move(*buffer), 3, height, width};
}

}  // namespace rc::gpu
