// SSE2 kernels: the x86-64 baseline. Only intrinsics and plain loops here:
// nothing inline from library headers that another file could share.
#if defined(_M_X64) || defined(__x86_64__)
#include <emmintrin.h>

#include "vision/exact/kernels.h"

namespace rc::vision {

void grey_run_sse2(const uint8_t* bgra, uint8_t* grey, size_t n) {
    // madd gives 29 B + 150 G and 77 R + 0 A per pixel in 32-bit lanes;
    // both halves stay below 2^16, well inside the signed range.
    const __m128i weights = _mm_setr_epi16(29, 150, 77, 0, 29, 150, 77, 0);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i sums[4];
        for (int k = 0; k < 4; ++k) {
            __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * (i + 4 * k)));
            __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weights);
            __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weights);
            __m128 a = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
            __m128 b = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1));
            sums[k] = _mm_srli_epi32(_mm_add_epi32(_mm_castps_si128(a), _mm_castps_si128(b)), 8);
        }
        __m128i words = _mm_packs_epi32(sums[0], sums[1]);
        __m128i words2 = _mm_packs_epi32(sums[2], sums[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), _mm_packus_epi16(words, words2));
    }
    grey_run_reference(bgra + 4 * i, grey + i, n - i);
}

void split4_run_sse2(const uint8_t* bytes, size_t quads, uint8_t* const out[4]) {
    // 16 quads at a time: byte k of every quad goes to phase k. Values are at
    // most 255, so the saturating packs keep them.
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    size_t j = 0;
    for (; j + 16 <= quads; j += 16) {
        __m128i v[4];
        for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4 * j + 16 * i));
        for (int k = 0; k < 4; ++k) {
            __m128i d[4];
            for (int i = 0; i < 4; ++i) d[i] = _mm_and_si128(_mm_srli_epi32(v[i], 8 * k), low_byte);
            __m128i packed = _mm_packus_epi16(_mm_packs_epi32(d[0], d[1]), _mm_packs_epi32(d[2], d[3]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + j), packed);
        }
    }
    uint8_t* const rest[4] = {out[0] + j, out[1] + j, out[2] + j, out[3] + j};
    split4_run_reference(bytes + 4 * j, quads - j, rest);
}

uint64_t row_bound_batch_sse2(const RowSumArgs& a) {
    // 8 placements at a time in 16-bit lanes. Saturating adds keep each sum
    // at most its true value, and the bound is below 65535, so a saturated
    // lane above the bound is a true rejection.
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i bound = _mm_set1_epi16(static_cast<short>(a.bound ^ 0x8000));
    uint64_t mask = 0;
    size_t i = 0;
    for (; i + 8 <= a.count; i += 8) {
        __m128i sum = _mm_setzero_si128();
        for (size_t r = 0; r < a.height; ++r) {
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.row_sums + r * a.stride + i));
            const __m128i n = _mm_set1_epi16(static_cast<short>(a.needle_sums[r]));
            sum = _mm_adds_epu16(sum, _mm_or_si128(_mm_subs_epu16(h, n), _mm_subs_epu16(n, h)));
            if ((r & 7) == 7 && _mm_movemask_epi8(_mm_cmpgt_epi16(_mm_xor_si128(sum, flip), bound)) == 0xFFFF) break;
        }
        const __m128i over = _mm_cmpgt_epi16(_mm_xor_si128(sum, flip), bound);
        const int over_bits = _mm_movemask_epi8(_mm_packs_epi16(over, over)) & 0xFF;  // one bit per lane
        mask |= static_cast<uint64_t>(~over_bits & 0xFF) << i;
    }
    if (i < a.count) {
        RowSumArgs rest = a;
        rest.row_sums += i;
        rest.count = a.count - i;
        mask |= row_bound_batch_reference(rest) << i;
    }
    return mask;
}

uint64_t score_batch_sse2(const BatchArgs& a, uint64_t* sums) {
    uint64_t mask = 0;
    for (size_t i = 0; i < a.count; ++i) {
        uint64_t sum = 0;
        bool rejected = false;
        for (size_t r = 0; r < a.height && !rejected; ++r) {
            const uint8_t* hay = a.haystack + r * a.stride + i;
            const uint8_t* needle = a.needle + r * a.width;
            // psadbw sums 8 differences into each 64-bit half: at most 2040
            // per step, so the halves cannot overflow for any row width.
            __m128i acc = _mm_setzero_si128();
            size_t c = 0;
            for (; c + 16 <= a.width; c += 16)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + c)),
                                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(needle + c))));
            if (c + 8 <= a.width) {
                acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(hay + c)),
                                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(needle + c))));
                c += 8;
            }
            uint64_t row = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
                           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
            for (; c < a.width; ++c) {
                int d = static_cast<int>(hay[c]) - static_cast<int>(needle[c]);
                row += static_cast<uint64_t>(d < 0 ? -d : d);
            }
            sum += row;
            rejected = sum > a.bound;
        }
        if (!rejected) {
            sums[i] = sum;
            mask |= uint64_t{1} << i;
        }
    }
    return mask;
}

}  // namespace rc::vision
#endif
