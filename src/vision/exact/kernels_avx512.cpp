// AVX-512BW kernels, compiled with AVX-512BW enabled for this file only
// (build.cmake) and called only when the CPU and OS support it. Only
// intrinsics and plain loops here (see kernels_avx2.cpp).
#if defined(_M_X64) || defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns about the undefined source operand inside its own AVX-512
// shift intrinsics when they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

#include "vision/exact/kernel_tail.h"
#include "vision/exact/kernels.h"

namespace rc::vision {

void grey_run_avx512(const uint8_t* bgra, uint8_t* grey, size_t n) {
    // As in the AVX2 version: 29 B + 150 G + 77 R = (29 B + 22 G) + 77 R + 128 G.
    const __m512i pair_weights = _mm512_set1_epi32(0x004D161D);
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i byte_mask = _mm512_set1_epi32(0xFF);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i px = _mm512_loadu_si512(bgra + 4 * i);
        __m512i s = _mm512_madd_epi16(_mm512_maddubs_epi16(px, pair_weights), ones);
        __m512i g = _mm512_and_si512(_mm512_srli_epi32(px, 8), byte_mask);
        __m512i v = _mm512_srli_epi32(_mm512_add_epi32(s, _mm512_slli_epi32(g, 7)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), _mm512_cvtepi32_epi8(v));
    }
    grey_run_reference(bgra + 4 * i, grey + i, n - i);
}

// 64 placements at a time. vdbpsadbw with the dword selection (0, 1, 1, 2)
// in each 128-bit lane gives, for a 4-byte needle block repeated across a,
// the sums of placements 16 l + 0 ... 16 l + 7 of lane l; loading at x + 8
// gives 16 l + 8 ... 16 l + 15.
//
// Worst cases of the 16-bit lanes (every difference 255):
//   add_blocks_16: 1020 per block, so at most 64 blocks (65280) per call
//     unless the caller bounds the whole sum;
//   add_tail_16:   255 per column, at most 3 columns (765);
//   add_row_16:    both, for callers that keep 255 x columns added <= 65535.
// The 32-bit sums stay below 2^31: norm = 255 w h < 2^31.
namespace {

// Adds needle blocks b0 .. b1 - 1 of row `needle` against the 64 placements
// at `hay` to acc_a (16 l + 0-7) and acc_b (16 l + 8-15).
inline void add_blocks_16(const uint8_t* hay, const uint8_t* needle, size_t b0, size_t b1, __m512i& acc_a,
                          __m512i& acc_b) {
    for (size_t b = b0; b < b1; ++b) {
        int quad;
        std::memcpy(&quad, needle + 4 * b, 4);
        const __m512i q = _mm512_set1_epi32(quad);
        acc_a = _mm512_add_epi16(acc_a, _mm512_dbsad_epu8(q, _mm512_loadu_si512(hay + 4 * b), 0x94));
        acc_b = _mm512_add_epi16(acc_b, _mm512_dbsad_epu8(q, _mm512_loadu_si512(hay + 8 + 4 * b), 0x94));
    }
}

// Adds columns c0 .. width - 1 (at most 3) one at a time, in natural order:
// lo holds placements 0-31, hi 32-63.
inline void add_tail_16(const uint8_t* hay, const uint8_t* needle, size_t c0, size_t width, __m512i& lo, __m512i& hi) {
    for (size_t c = c0; c < width; ++c) {
        const __m512i t = _mm512_set1_epi8(static_cast<char>(needle[c]));
        const __m512i h = _mm512_loadu_si512(hay + c);
        const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(h, t), _mm512_min_epu8(h, t));
        lo = _mm512_add_epi16(lo, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(d)));
        hi = _mm512_add_epi16(hi, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(d, 1)));
    }
}

// vdbpsadbw's lane order (acc_a, acc_b) to natural order: placements 0-31, 32-63.
inline __m512i natural_low(__m512i acc_a, __m512i acc_b) {
    return _mm512_permutex2var_epi64(acc_a, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), acc_b);
}
inline __m512i natural_high(__m512i acc_a, __m512i acc_b) {
    return _mm512_permutex2var_epi64(acc_a, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), acc_b);
}

// Adds a whole row in 16-bit lanes, tail included, in vdbpsadbw's lane order.
inline void add_row_16(const uint8_t* hay, const uint8_t* needle, size_t width, __m512i& acc_a, __m512i& acc_b) {
    add_blocks_16(hay, needle, 0, width / 4, acc_a, acc_b);
    if (width % 4 != 0) {
        // From natural order (0-31, 32-63) to the lanes of acc_a and acc_b.
        __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        add_tail_16(hay, needle, width / 4 * 4, width, lo, hi);
        const __m512i a_order = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
        const __m512i b_order = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
        acc_a = _mm512_add_epi16(acc_a, _mm512_permutex2var_epi64(lo, a_order, hi));
        acc_b = _mm512_add_epi16(acc_b, _mm512_permutex2var_epi64(lo, b_order, hi));
    }
}

// True when every 16-bit sum exceeds the bound (unsigned compare).
inline bool all_over_16(__m512i acc_a, __m512i acc_b, __m512i bound16) {
    return (_mm512_cmpgt_epu16_mask(acc_a, bound16) & _mm512_cmpgt_epu16_mask(acc_b, bound16)) == ~__mmask32{0};
}

// Widens natural-order 16-bit sums (lo: 0-31, hi: 32-63) into the 32-bit sums.
inline void widen_add(__m512i s[4], __m512i lo, __m512i hi) {
    s[0] = _mm512_add_epi32(s[0], _mm512_cvtepu16_epi32(_mm512_castsi512_si256(lo)));
    s[1] = _mm512_add_epi32(s[1], _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(lo, 1)));
    s[2] = _mm512_add_epi32(s[2], _mm512_cvtepu16_epi32(_mm512_castsi512_si256(hi)));
    s[3] = _mm512_add_epi32(s[3], _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(hi, 1)));
}

// True when every 32-bit sum exceeds the bound; sums below 2^31 make the
// signed compare exact.
inline bool all_over_32(const __m512i s[4], __m512i bound) {
    return (_mm512_cmpgt_epi32_mask(s[0], bound) & _mm512_cmpgt_epi32_mask(s[1], bound) &
            _mm512_cmpgt_epi32_mask(s[2], bound) & _mm512_cmpgt_epi32_mask(s[3], bound)) == 0xFFFF;
}

// Needles with 255 w h <= 65535 (the coarse pass's reduced needles, small
// icons): whole sums fit 16-bit lanes, so they stay in the order vdbpsadbw
// produces them and are compared there, without widening each row.
uint64_t score_batch_avx512_narrow(const BatchArgs& a, uint64_t* sums) {
    const __m512i bound = _mm512_set1_epi16(static_cast<short>(a.bound));  // bound <= norm <= 65535
    __m512i acc_a = _mm512_setzero_si512(), acc_b = _mm512_setzero_si512();
    for (size_t r = 0; r < a.height; ++r) {
        add_row_16(a.haystack + r * a.stride, a.needle + r * a.width, a.width, acc_a, acc_b);
        if (all_over_16(acc_a, acc_b, bound)) return 0;  // the usual outcome: no single sums to look at
    }
    uint16_t out[64];
    _mm512_storeu_si512(out, natural_low(acc_a, acc_b));
    _mm512_storeu_si512(out + 32, natural_high(acc_a, acc_b));
    return keep_within_bound(out, a, sums);
}

}  // namespace

uint64_t score_batch_avx512(const BatchArgs& a, uint64_t* sums) {
    if (255 * a.width * a.height <= 65535) return score_batch_avx512_narrow(a, sums);
    const size_t blocks = a.width / 4;
    const __m512i bound = _mm512_set1_epi32(static_cast<int>(a.bound));  // bound <= norm < 2^31
    __m512i s[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    size_t r = 0;
    // While 255 w r fits 16 bits the rows add in 16-bit lanes, as for small
    // needles; most placements are rejected within these first rows.
    const size_t head_limit = a.width <= 257 ? 65535 / (255 * a.width) : 0;
    const size_t head = head_limit < a.height ? head_limit : a.height;
    if (head > 0) {
        const __m512i bound16 = _mm512_set1_epi16(static_cast<short>(a.bound < 65535 ? a.bound : 65535));
        __m512i acc_a = _mm512_setzero_si512(), acc_b = _mm512_setzero_si512();
        for (; r < head; ++r) {
            add_row_16(a.haystack + r * a.stride, a.needle + r * a.width, a.width, acc_a, acc_b);
            if (all_over_16(acc_a, acc_b, bound16)) return 0;  // every placement of the batch is rejected
        }
        widen_add(s, natural_low(acc_a, acc_b), natural_high(acc_a, acc_b));
    }
    for (; r < a.height; ++r) {
        const uint8_t* hay = a.haystack + r * a.stride;
        const uint8_t* needle = a.needle + r * a.width;
        for (size_t b0 = 0; b0 < blocks; b0 += 64) {  // 64 blocks: at most 65280 per lane
            __m512i acc_a = _mm512_setzero_si512(), acc_b = _mm512_setzero_si512();
            add_blocks_16(hay, needle, b0, blocks - b0 < 64 ? blocks : b0 + 64, acc_a, acc_b);
            widen_add(s, natural_low(acc_a, acc_b), natural_high(acc_a, acc_b));
        }
        if (a.width % 4 != 0) {  // the last 1-3 columns in lanes of their own: at most 765
            __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
            add_tail_16(hay, needle, 4 * blocks, a.width, lo, hi);
            widen_add(s, lo, hi);
        }
        if (all_over_32(s, bound)) return 0;  // every placement of the batch is rejected
    }
    uint32_t out[64];
    for (int k = 0; k < 4; ++k) _mm512_storeu_si512(out + 16 * k, s[k]);
    return keep_within_bound(out, a, sums);
}

}  // namespace rc::vision
#endif
