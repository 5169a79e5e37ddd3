#include "gpu_engine/network/planar_image.h"

#include <array>
#include <string>

namespace rc::gpu {

namespace {

// byte / 255 for every byte, each a true binary32 division: multiplying by a
// rounded reciprocal would be off by one unit in the last place for some
// bytes. The table holds exactly the quotients.
std::array<float, 256> unit_table() {
    std::array<float, 256> table{};
    for (int b = 0; b < 256; ++b) table[static_cast<size_t>(b)] = static_cast<float>(b) / 255.0f;
    return table;
}

const std::array<float, 256> kByteToUnit = unit_table();

}  // namespace

Status check_tensor_size(uint64_t channels, uint64_t height, uint64_t width, const char* what) {
    const auto refuse = [&] {
        return os_error(std::string(what) + " of " + std::to_string(channels) + " x " + std::to_string(height) + " x " +
                        std::to_string(width) + " values exceeds the GPU kernels' limit of " +
                        std::to_string(kMaxTensorValues) + " values per tensor");
    };
    if (height != 0 && width > UINT64_MAX / height) return refuse();
    const uint64_t plane = height * width;
    if (channels != 0 && plane > kMaxTensorValues / channels) return refuse();
    return {};
}

Result<std::vector<float>> rgb_to_planar(const uint8_t* pixels, uint64_t length, uint64_t width, uint64_t height) {
    if ((height != 0 && width > UINT64_MAX / height) || width * height > UINT64_MAX / 3)
        return os_error("RGB image dimensions overflow: " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels");
    const uint64_t n = width * height;
    if (length < 3 * n) return os_error("short RGB input");
    if (auto size = check_tensor_size(3, height, width, "RGB image"); !size) return std::move(size).failure();

    std::vector<float> planes(static_cast<size_t>(3 * n));
    float* red = planes.data();
    float* green = red + n;
    float* blue = green + n;
    for (uint64_t i = 0; i < n; ++i) {
        red[i] = kByteToUnit[pixels[3 * i]];
        green[i] = kByteToUnit[pixels[3 * i + 1]];
        blue[i] = kByteToUnit[pixels[3 * i + 2]];
    }
    return planes;
}

}  // namespace rc::gpu
