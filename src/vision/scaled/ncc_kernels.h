// The inner loops of the scale-tolerant locator: correlation of a float
// needle with rows of a float image, and its normalisation. A reference C++
// build and AVX2 + FMA and AVX-512 builds of the same source, chosen once
// at run time.
//
// Both versions add the same products in the same order (no reassociation);
// the vector builds fuse each multiply with its add, so they differ from the
// reference build by rounding only: a few units in the last place of each partial
// sum. The AVX2 and AVX-512 builds give identical results.
#pragma once

#include <cstddef>

#include "vision/simd_level.h"

namespace rc::vision {

// One row of placements to normalise (NccKernels::normalise_row).
struct NormaliseArgs {
    const float* cross;       // sum of needle' x window per placement (needle' zero-mean)
    const double* sums;       // the sums of each placement's window
    const double* squares;    // ... and of its squares
    size_t count;      // placements
    double inv_n;      // 1 / pixels per window
    float floor_ss;    // windows whose sum of squared deviations is at most this score 0
    float needle_ss;   // the zero-mean needle's sum of squares
    float shrink_weight;  // multiplies every score (shrink_weight in correlation.h)
    bool allow_inverted;
};

struct NccKernels {
    SimdLevel level;
    // out[x] = sum over r < nh, c < nw of needle[r nw + c] * image[r stride + x + c]
    // for x < count, accumulated row by row, column by column from 0.
    // Reads image[0 .. (nh - 1) stride + count + nw - 2].
    void (*correlate_row)(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t count,
                          float* out);
    // The same sums for a small window of cols x rows placements around a
    // candidate, out[j cols + i] for the placement at image + j stride + i,
    // each summed in eight partial sums by needle column modulo 8 (the
    // needle's rows in turn), added pairwise at the end. Each placement's
    // sum is the same whatever the window it is part of. Reads
    // image[0 .. (rows + nh - 2) stride + cols + nw - 2].
    void (*correlate_grid)(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t cols,
                           size_t rows, float* out);
    // out[x] = the score of placement x: cross over the root of the
    // window's and the needle's sums of squared deviations, 0 where the
    // window's is at most floor_ss, folded as correlation_rule.h says (its
    // rounding slack, anti-correlation 0 unless inverted placements count),
    // times the shrink weight.
    void (*normalise_row)(const NormaliseArgs& args, float* out);
};

const NccKernels& ncc_kernels();                     // for simd_level()
const NccKernels& ncc_kernels_for(SimdLevel level);  // a level above the CPU's gives the best available

void correlate_row_reference(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t count,
                             float* out);
void correlate_grid_reference(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t cols,
                              size_t rows, float* out);
void normalise_row_reference(const NormaliseArgs& args, float* out);
void normalise_row_avx2(const NormaliseArgs& args, float* out);
void correlate_row_avx512(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t count,
                          float* out);
void normalise_row_avx512(const NormaliseArgs& args, float* out);
void correlate_grid_avx512(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t cols,
                           size_t rows, float* out);
void correlate_grid_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t cols,
                         size_t rows, float* out);
void correlate_row_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t count,
                        float* out);

}  // namespace rc::vision
