// The body of the correlation kernels, included once per instruction set
// (ncc_kernels.cpp, ncc_kernels_avx2.cpp). Internal linkage and simple loops
// only: a shared inline definition could let the linker hand the AVX2 copy
// to the reference path.
//
// Accumulators: every product is at most 255 x 255 in magnitude (the image
// and the needle are centred grey levels), and a sum of 2^24 of them stays
// far inside float's range; rounding, not overflow, bounds the precision.
#pragma once

#include <cmath>
#include <cstddef>

#include "vision/scaled/correlation_rule.h"

namespace rc::vision {
namespace {

// Outputs per block: 64 floats are eight AVX2 registers (128 are eight
// AVX-512 ones), kept in registers across the whole needle.
// Outputs per wide block: enough independent sums to hide the latency of
// the adds at the build's vector width (set before including this file).
#ifndef RC_NCC_WIDE_BLOCK
#define RC_NCC_WIDE_BLOCK 64
#endif
// The rest of a row goes in blocks of 8, then one output at a time.
constexpr size_t kWideBlock = RC_NCC_WIDE_BLOCK;
constexpr size_t kNarrowBlock = 8;

template <size_t kBlock>
inline void correlate_block(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, float* out) {
    float acc[kBlock];
    for (size_t i = 0; i < kBlock; ++i) acc[i] = 0.0f;
    for (size_t r = 0; r < nh; ++r) {
        const float* row = image + r * stride;
        const float* coefficients = needle + r * nw;
        for (size_t c = 0; c < nw; ++c) {
            const float k = coefficients[c];
            const float* src = row + c;
            for (size_t i = 0; i < kBlock; ++i) acc[i] = acc[i] + k * src[i];
        }
    }
    for (size_t i = 0; i < kBlock; ++i) out[i] = acc[i];
}

inline void correlate_tail(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, size_t count,
                           float* out) {
    for (size_t x = 0; x < count; ++x) {
        float acc = 0.0f;
        for (size_t r = 0; r < nh; ++r) {
            const float* row = image + r * stride + x;
            const float* coefficients = needle + r * nw;
            for (size_t c = 0; c < nw; ++c) acc = acc + coefficients[c] * row[c];
        }
        out[x] = acc;
    }
}

inline void correlate_row_body(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                               size_t count, float* out) {
    size_t x = 0;
    for (; x + kWideBlock <= count; x += kWideBlock)
        correlate_block<kWideBlock>(image + x, stride, needle, nw, nh, out + x);
    for (; x + kNarrowBlock <= count; x += kNarrowBlock)
        correlate_block<kNarrowBlock>(image + x, stride, needle, nw, nh, out + x);
    correlate_tail(image + x, stride, needle, nw, nh, count - x, out + x);
}

// Up to kFewMax placements side by side, each summed in eight partial sums
// by column modulo 8, added pairwise at the end. With the count
// known when compiled (the common window widths), the sums stay in registers.
constexpr size_t kFewMax = kFewPlacements;

template <size_t kFixed>
inline void correlate_few_fixed(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                                size_t runtime_count, float* out) {
    const size_t count = kFixed != 0 ? kFixed : runtime_count;
    float acc[kFixed != 0 ? kFixed : kFewMax][8];
    for (size_t d = 0; d < count; ++d)
        for (size_t k = 0; k < 8; ++k) acc[d][k] = 0.0f;
    for (size_t r = 0; r < nh; ++r) {
        const float* row = image + r * stride;
        const float* coefficients = needle + r * nw;
        size_t c = 0;
        for (; c + 8 <= nw; c += 8) {
            for (size_t d = 0; d < count; ++d) {
                const float* src = row + d + c;
                for (size_t k = 0; k < 8; ++k) acc[d][k] = acc[d][k] + coefficients[c + k] * src[k];
            }
        }
        for (size_t k = 0; c < nw; ++c, ++k)
            for (size_t d = 0; d < count; ++d) acc[d][k] = acc[d][k] + coefficients[c] * row[d + c];
    }
    for (size_t d = 0; d < count; ++d) {
        const float* a = acc[d];
        out[d] = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
    }
}

inline void correlate_few_body(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                               size_t count, float* out) {
    switch (count) {
        case 3: return correlate_few_fixed<3>(image, stride, needle, nw, nh, count, out);
        case 5: return correlate_few_fixed<5>(image, stride, needle, nw, nh, count, out);
        case 11: return correlate_few_fixed<11>(image, stride, needle, nw, nh, count, out);
        default: return correlate_few_fixed<0>(image, stride, needle, nw, nh, count, out);
    }
}

// Normalised correlations of a row of placements from their cross sums and
// the window sums of the integral image's rows above (top) and below
// (bottom) the windows. See NccKernels::normalise_row. Written without
// branches and with unaliased pointers, so that the compiler vectorises it.
template <bool kInverted>
inline void normalise_row_loop(const NormaliseArgs& a, float* __restrict out) {
    const float* __restrict cross = a.cross;
    const double* __restrict sum_top = a.sum_top;
    const double* __restrict sum_bottom = a.sum_bottom;
    const double* __restrict sq_top = a.sq_top;
    const double* __restrict sq_bottom = a.sq_bottom;
    const size_t width = a.width, count = a.count;
    const double inv_n = a.inv_n;
    const float floor_ss = a.floor_ss, nss = a.needle_ss, weight = a.shrink_weight;
    for (size_t x = 0; x < count; ++x) {
        const double s1 = (sum_bottom[x + width] - sum_bottom[x]) - (sum_top[x + width] - sum_top[x]);
        const double s2 = (sq_bottom[x + width] - sq_bottom[x]) - (sq_top[x + width] - sq_top[x]);
        const float w = static_cast<float>(s2 - s1 * s1 * inv_n);
        const bool spread = has_contrast(w, floor_ss);
        const float d = spread ? w * nss : 1.0f;
        const float r = cross[x] / std::sqrt(d);
        out[x] = folded_score(spread ? r : 0.0f, kInverted) * weight;
    }
}

inline void normalise_row_body(const NormaliseArgs& a, float* out) {
    if (a.allow_inverted)
        normalise_row_loop<true>(a, out);
    else
        normalise_row_loop<false>(a, out);
}

}  // namespace
}  // namespace rc::vision

// The entry points of one build, named with its suffix (ncc_kernels.h
// declares them for each).
#define RC_NCC_DEFINE_KERNELS(suffix)                                                                         \
    namespace rc::vision {                                                                                    \
    void correlate_row_##suffix(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, \
                                size_t count, float* out) {                                                   \
        correlate_row_body(image, stride, needle, nw, nh, count, out);                                        \
    }                                                                                                         \
    void normalise_row_##suffix(const NormaliseArgs& args, float* out) { normalise_row_body(args, out); }     \
    void correlate_few_##suffix(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, \
                                size_t count, float* out) {                                                   \
        correlate_few_body(image, stride, needle, nw, nh, count, out);                                        \
    }                                                                                                         \
    }
