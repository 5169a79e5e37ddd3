// Grey conversion of a BGRA capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// Pixels from this count on are converted on the thread pool.
inline constexpr uint64_t kParallelGreyPixels = 262144;  // 512 x 512

// (29 B + 150 G + 77 R) >> 8 for each pixel; the fourth byte is ignored.
// Empty when width x height overflows, reaches 2^62, or needs more than
// the buffer's length / 4 pixels.
std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height);

// The same, and when `phases` is not null, the grey image's 16 phases
// reduced by 4 (as decimate4_all gives them) in the same pass: each grey row
// is split while it is still in the cache.
std::optional<GrayImage> to_grayscale(const uint8_t* bgra, size_t length, uint64_t width, uint64_t height,
                                      std::vector<GrayImage>* phases);

}  // namespace rc::vision
