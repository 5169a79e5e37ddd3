// The tail shared by the vector scoring kernels: once a batch is not wholly
// rejected, keep the lane sums that stay within the bound.
//
// Internal linkage on purpose: each kernel file is compiled for its own
// instruction set, and one shared inline definition could let the linker
// hand an AVX-512 copy to the AVX2 path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vision/exact/kernels.h"

namespace rc::vision {
namespace {

template <class Lane>
uint64_t keep_within_bound(const Lane* lanes, const BatchArgs& a, uint64_t* sums) {
    uint64_t mask = 0;
    for (size_t i = 0; i < a.count; ++i) {
        if (lanes[i] <= a.bound) {
            sums[i] = lanes[i];
            mask |= uint64_t{1} << i;
        }
    }
    return mask;
}

}  // namespace
}  // namespace rc::vision
