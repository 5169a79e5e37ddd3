// Packed 8-bit RGB to the network's input: three planes of binary32 values
// in 0..1, red first.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace rc::gpu {

// The kernels index with signed 32-bit integers, so no tensor may hold 2^31
// values or more.
inline constexpr uint64_t kMaxTensorValues = (uint64_t{1} << 31) - 1;

// Checks that a tensor of channels x height x width values can be made and
// indexed by the kernels; `what` names it in the message.
Status check_tensor_size(uint64_t channels, uint64_t height, uint64_t width, const char* what);

// The 3 x height x width planar tensor of an RGB image; value (c, y, x) is
// byte[3 (y width + x) + c] / 255, one correctly rounded binary32 division.
// Bytes past the image are ignored. Refuses, before allocating anything, a
// size whose products overflow ("RGB image dimensions overflow"), a buffer
// shorter than the image ("short RGB input") and an image of 2^31 values or
// more.
Result<std::vector<float>> rgb_to_planar(const uint8_t* pixels, uint64_t length, uint64_t width, uint64_t height);

}  // namespace rc::gpu
