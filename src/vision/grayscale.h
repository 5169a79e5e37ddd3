// Grey conversion of a BGRA capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vision/gray_image.h"

namespace rc::vision {

// Pixels from this count on are converted on the thread pool.
inline constexpr uint64_t kParallelGreyPixels = 262144;  // 512 x 512

// (29 B + 150 G + 77 R) >> 8 for each pixel; the fourth byte is ignored.
// Empty when width x height overflows, reaches 2^62, or needs more than
// the buffer's length / 4 pixels.
std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height);

}  // namespace rc::vision
