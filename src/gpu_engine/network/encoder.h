// The encoder: a strided stem, seven inverted-residual blocks with depthwise
// convolutions and channel attention, a 1 x 1 projection and a per-position
// L2 normalisation. The same weights encode the reference and the search
// image.
#pragma once

#include <array>
#include <cstdint>

#include "common/result.h"
#include "gpu_engine/network/layers.h"

namespace rc::gpu {

struct BlockRow {
    const char* prefix;
    uint64_t stride;            // of the depthwise convolution
    uint64_t nominal_channels;  // decides the residual only
};

inline constexpr std::array<BlockRow, 7> kBlockTable = {{
    {"encoder.stage1.0", 2, 32},
    {"encoder.stage1.1", 1, 32},
    {"encoder.stage2.0", 2, 64},
    {"encoder.stage2.1", 1, 64},
    {"encoder.stage2.2", 1, 64},
    {"encoder.stage3.0", 1, 96},
    {"encoder.stage3.1", 1, 96},
}};

// A block adds its input back when it keeps the grid and its input already
// has the nominal width. The actual output width comes from the weights, so
// a block can qualify and still produce another shape: add_tensors refuses
// that.
constexpr bool adds_residual(const BlockRow& block, uint64_t input_channels) {
    return block.stride == 1 && input_channels == block.nominal_channels;
}

// 3 x H x W in, D x H' x W' unit feature vectors out. Takes its input and
// releases it once the stem has run.
Result<DeviceTensor> encode_image(Network& net, DeviceTensor input);

}  // namespace rc::gpu
