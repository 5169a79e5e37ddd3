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
#include <cstdint>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

// Each placement's sum in eight partial sums by needle column modulo 8 (the
// needle's rows in turn, a row's columns in order), added pairwise at the
// end. The vector builds keep up to kGridChunk placements' partial sums in
// registers at once, so that their fused multiply-adds do not wait on each
// other; the plain build adds the same products in the same order, one
// placement at a time.
constexpr size_t kGridChunk = 12;

inline float pairwise_sum(const float* a) { return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7])); }

#if defined(__AVX2__) && (defined(__FMA__) || defined(_MSC_VER))
// Lanes 0 .. tail - 1 of a masked load.
inline __m256i tail_mask(size_t tail) {
    alignas(32) static const int32_t lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 - tail));
}

template <size_t kPoints>
inline void correlate_points(const float* const* at, size_t stride, const float* needle, size_t nw, size_t nh,
                             float* out) {
    __m256 acc[kPoints];
    for (size_t p = 0; p < kPoints; ++p) acc[p] = _mm256_setzero_ps();
    const size_t full = nw & ~size_t{7}, tail = nw - full;
    const __m256i mask = tail_mask(tail);
    for (size_t r = 0; r < nh; ++r) {
        const float* coefficients = needle + r * nw;
        const size_t offset = r * stride;
        for (size_t c = 0; c < full; c += 8) {
            const __m256 k = _mm256_loadu_ps(coefficients + c);
            for (size_t p = 0; p < kPoints; ++p)
                acc[p] = _mm256_fmadd_ps(k, _mm256_loadu_ps(at[p] + offset + c), acc[p]);
        }
        if (tail != 0) {
            // The lanes past the needle's row add 0 x 0.
            const __m256 k = _mm256_maskload_ps(coefficients + full, mask);
            for (size_t p = 0; p < kPoints; ++p)
                acc[p] = _mm256_fmadd_ps(k, _mm256_maskload_ps(at[p] + offset + full, mask), acc[p]);
        }
    }
    alignas(32) float a[8];
    for (size_t p = 0; p < kPoints; ++p) {
        _mm256_store_ps(a, acc[p]);
        out[p] = pairwise_sum(a);
    }
}
#else
template <size_t kPoints>
inline void correlate_points(const float* const* at, size_t stride, const float* needle, size_t nw, size_t nh,
                             float* out) {
    for (size_t p = 0; p < kPoints; ++p) {
        float a[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t r = 0; r < nh; ++r) {
            const float* row = at[p] + r * stride;
            const float* coefficients = needle + r * nw;
            for (size_t c = 0; c < nw; ++c) a[c % 8] = a[c % 8] + coefficients[c] * row[c];
        }
        out[p] = pairwise_sum(a);
    }
}
#endif

template <size_t... kPoints>
inline void correlate_chunk(const float* const* at, size_t count, size_t stride, const float* needle, size_t nw,
                            size_t nh, float* out, std::index_sequence<kPoints...>) {
    using Kernel = void (*)(const float* const*, size_t, const float*, size_t, size_t, float*);
    static constexpr Kernel kernels[] = {correlate_points<kPoints + 1>...};
    kernels[count - 1](at, stride, needle, nw, nh, out);
}

// cols x rows placements: out[j cols + i] for the placement at image + j
// stride + i, in chunks of at most kGridChunk placements, as even as can be.
inline void correlate_grid_body(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                                size_t cols, size_t rows, float* out) {
    const size_t total = cols * rows;
    if (total == 0) return;
    const size_t chunks = (total + kGridChunk - 1) / kGridChunk;
    const float* at[kGridChunk];
    for (size_t c = 0, first = 0; c < chunks; ++c) {
        const size_t last = total * (c + 1) / chunks;
        for (size_t p = first; p < last; ++p) at[p - first] = image + (p / cols) * stride + p % cols;
        correlate_chunk(at, last - first, stride, needle, nw, nh, out + first, std::make_index_sequence<kGridChunk>{});
        first = last;
    }
}

// Normalised correlations of a row of placements from their cross sums and
// window sums. See NccKernels::normalise_row. Written without
// branches and with unaliased pointers, so that the compiler vectorises it.
template <bool kInverted>
inline void normalise_row_loop(const NormaliseArgs& a, float* __restrict out) {
    const float* __restrict cross = a.cross;
    const double* __restrict sums = a.sums;
    const double* __restrict squares = a.squares;
    const size_t count = a.count;
    const double inv_n = a.inv_n;
    const float floor_ss = a.floor_ss, nss = a.needle_ss, weight = a.shrink_weight;
    for (size_t x = 0; x < count; ++x) {
        const double s1 = sums[x], s2 = squares[x];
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
#define RC_NCC_DEFINE_KERNELS(suffix)                                                                          \
    namespace rc::vision {                                                                                     \
    void correlate_row_##suffix(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,  \
                                size_t count, float* out) {                                                    \
        correlate_row_body(image, stride, needle, nw, nh, count, out);                                         \
    }                                                                                                          \
    void normalise_row_##suffix(const NormaliseArgs& args, float* out) { normalise_row_body(args, out); }      \
    void correlate_grid_##suffix(const float* image, size_t stride, const float* needle, size_t nw, size_t nh, \
                                 size_t cols, size_t rows, float* out) {                                       \
        correlate_grid_body(image, stride, needle, nw, nh, cols, rows, out);                                   \
    }                                                                                                          \
    }
