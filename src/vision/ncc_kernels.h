// The inner loops of the scale-tolerant locator: correlation of a float
// needle with rows of a float image, and single dot products. A plain C++
// version and an AVX2 build of the same source, chosen once at run time.
//
// Both versions do the same float operations in the same order (no fused
// multiply-add, no reassociation), so their results are bit-identical.
#pragma once

#include <cstddef>

#include "vision/kernels.h"

namespace rc::vision {

struct NccKernels {
    SimdLevel level;
    // out[x] = sum over r < nh, c < nw of needle[r nw + c] * image[r stride + x + c]
    // for x < count, accumulated row by row, column by column from 0.
    // Reads image[0 .. (nh - 1) stride + count + nw - 2].
    void (*correlate_row)(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                          size_t count, float* out);
    // The sum of a[i] b[i] for i < n in eight partial sums (i mod 8), added
    // pairwise at the end.
    float (*dot)(const float* a, const float* b, size_t n);
};

const NccKernels& ncc_kernels();                  // the level of kernels(), capped the same way
const NccKernels& ncc_kernels_for(SimdLevel level);  // a level above the CPU's gives the best available

void correlate_row_reference(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                             size_t count, float* out);
float dot_reference(const float* a, const float* b, size_t n);
void correlate_row_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                        size_t count, float* out);
float dot_avx2(const float* a, const float* b, size_t n);

}  // namespace rc::vision
