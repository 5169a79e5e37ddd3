// AVX2 kernels, compiled with AVX2 enabled for this file only (build.cmake)
// and called only when the CPU has it. Only intrinsics and plain loops here:
// an inline function from a library header compiled with AVX2 could be
// picked by the linker for other files too.
#if defined(_M_X64) || defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "vision/exact/kernel_tail.h"
#include "vision/exact/kernels.h"

namespace rc::vision {

void grey_run_avx2(const uint8_t* bgra, uint8_t* grey, size_t n) {
    // 150 does not fit pmaddubsw's signed weights, so G is split:
    // 29 B + 150 G + 77 R = (29 B + 22 G) + 77 R + 128 G.
    const __m256i pair_weights = _mm256_set1_epi32(0x004D161D);  // bytes 29, 22, 77, 0
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i byte_mask = _mm256_set1_epi32(0xFF);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) {
            __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + 4 * (i + 8 * k)));
            __m256i s = _mm256_madd_epi16(_mm256_maddubs_epi16(px, pair_weights), ones);
            __m256i g = _mm256_and_si256(_mm256_srli_epi32(px, 8), byte_mask);
            v[k] = _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_slli_epi32(g, 7)), 8);
        }
        // packs work within 128-bit lanes; the dword permute restores pixel order.
        __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + i), _mm256_permutevar8x32_epi32(bytes, order));
    }
    grey_run_reference(bgra + 4 * i, grey + i, n - i);
}

namespace {

// sum + |row - needle| in 16 saturating lanes, needle broadcast.
inline __m256i add_row_distance(__m256i sum, const uint16_t* row, __m256i needle) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    return _mm256_adds_epu16(sum, _mm256_sub_epi16(_mm256_max_epu16(h, needle), _mm256_min_epu16(h, needle)));
}

inline __m256i add_row_distance(__m256i sum, const uint16_t* row, uint16_t needle) {
    return add_row_distance(sum, row, _mm256_set1_epi16(static_cast<short>(needle)));
}

// The bits of the 16 lanes not set in `over`: pack the lane masks to bytes
// within each 128-bit half, then put the halves' low quadwords side by side.
inline uint64_t kept_lanes(__m256i over) {
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(over, over), 0x08);
    return ~static_cast<uint64_t>(_mm256_movemask_epi8(bytes)) & 0xFFFF;
}

// The vectors of 16 placements of a bound over M rows; returns how many
// placements it covered. A vector whose lanes all exceed the bound adds no
// bits to the mask.
template <size_t M>
size_t row_bound_few(const RowSumArgs& a, uint64_t& mask) {
    // A lane exceeds the bound when bound + 1 minus its sum saturates to 0.
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(a.bound + 1));  // bound < 65535
    __m256i needle[M];
    for (size_t r = 0; r < M; ++r) needle[r] = _mm256_set1_epi16(static_cast<short>(a.needle_sums[r]));
    size_t i = 0;
    for (; i + 16 <= a.count; i += 16) {
        __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (size_t r = 0; r < M; ++r) sum = add_row_distance(sum, a.row_sums + r * a.stride + i, needle[r]);
        const __m256i short_of = _mm256_subs_epu16(limit, sum);
        if (_mm256_testz_si256(short_of, short_of)) continue;
        mask |= kept_lanes(_mm256_cmpeq_epi16(short_of, _mm256_setzero_si256())) << i;
    }
    return i;
}

}  // namespace

uint64_t row_bound_batch_avx2(const RowSumArgs& a) {
    // 16 placements at a time in 16-bit lanes. Saturating adds keep each sum
    // at most its true value, and the bound is below 65535, so a saturated
    // lane above the bound is a true rejection.
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i bound = _mm256_set1_epi16(static_cast<short>(a.bound ^ 0x8000));
    uint64_t mask = 0;
    size_t i = 0;
    // Few rows (the block bounds): unrolled, with the needle's sums in registers.
    switch (a.height) {
        case 2: i = row_bound_few<2>(a, mask); break;
        case 3: i = row_bound_few<3>(a, mask); break;
        case 4: i = row_bound_few<4>(a, mask); break;
        case 8: i = row_bound_few<8>(a, mask); break;
        default: break;
    }
    for (; i + 16 <= a.count; i += 16) {
        __m256i sum = _mm256_setzero_si256();
        const uint16_t* hay = a.row_sums + i;
        size_t r = 0;
        // Eight rows between tests of the whole vector: the test costs as much
        // as a row, and most lanes need several rows to exceed the bound.
        for (; r + 8 <= a.height; r += 8, hay += 8 * a.stride) {
            for (size_t k = 0; k < 8; ++k) sum = add_row_distance(sum, hay + k * a.stride, a.needle_sums[r + k]);
            if (_mm256_movemask_epi8(_mm256_cmpgt_epi16(_mm256_xor_si256(sum, flip), bound)) == -1) {
                r = a.height;
                break;
            }
        }
        for (; r < a.height; ++r, hay += a.stride) sum = add_row_distance(sum, hay, a.needle_sums[r]);
        mask |= kept_lanes(_mm256_cmpgt_epi16(_mm256_xor_si256(sum, flip), bound)) << i;
    }
    if (i < a.count) {
        RowSumArgs rest = a;
        rest.row_sums += i;
        rest.count = a.count - i;
        mask |= row_bound_batch_reference(rest) << i;
    }
    return mask;
}

namespace {

// K rows when K is not 0 (unrolled), otherwise k.
template <size_t K>
void add_rows(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out) {
    const size_t height = K != 0 ? K : k;
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + x));
#pragma GCC unroll 8
        for (size_t i = 1; i < height; ++i)
            sum = _mm256_add_epi16(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i * stride + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
    }
    if (x < count) add_rows_run_reference(rows + x, stride, height, count - x, out + x);
}

}  // namespace

void add_rows_run_avx2(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out) {
    // The block heights the row scan uses, unrolled.
    if (k == 4) return add_rows<4>(rows, stride, k, count, out);
    if (k == 2) return add_rows<2>(rows, stride, k, count, out);
    if (k == 0) return add_rows_run_reference(rows, stride, k, count, out);  // all zero
    add_rows<0>(rows, stride, k, count, out);
}

namespace {

// The sum of the `width` bytes from row[0].
uint16_t window_sum(const uint8_t* row, size_t width) {
    __m128i total = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 16 <= width; x += 16)
        total = _mm_add_epi64(
            total, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), _mm_setzero_si128()));
    uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(total)) +
                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
    for (; x < width; ++x) sum += row[x];
    return static_cast<uint16_t>(sum);
}

// sums[x + i] for i < 16, from carry = sums[x - 1]: the running sum
// sums[x] = sums[x - 1] + row[x + width - 1] - row[x - 1] as a prefix sum of
// 16 differences, in wrapping 16-bit lanes like the running sum.
inline __m256i window_block(const uint8_t* row, size_t width, size_t x, uint16_t carry) {
    const __m256i in = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + width - 1)));
    const __m256i out = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 1)));
    __m256i v = _mm256_sub_epi16(in, out);
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));  // prefix sums within each 128-bit half
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
    // The low half's total (its lane 7) carried into every lane of the high half.
    __m256i low_total = _mm256_permute2x128_si256(v, v, 0x08);
    low_total = _mm256_shufflehi_epi16(low_total, 0xFF);
    v = _mm256_add_epi16(v, _mm256_unpackhi_epi64(low_total, low_total));
    return _mm256_add_epi16(v, _mm256_set1_epi16(static_cast<short>(carry)));
}

}  // namespace

void window_sums_run_avx2(const uint8_t* row, size_t width, size_t count, uint16_t* sums) {
    if (count == 0) return;
    sums[0] = window_sum(row, width);
    // Each block of 16 waits for the one before it, so four stretches of the
    // row run side by side, each from a sum of its own: the blocks of
    // different stretches do not wait for each other.
    constexpr size_t kChains = 4;
    const size_t stretch = count >= 32 * kChains ? (count - 1) / kChains / 16 * 16 : 0;
    size_t x = 1;
    if (stretch != 0) {
        uint16_t carry[kChains];
        for (size_t c = 0; c < kChains; ++c) carry[c] = c == 0 ? sums[0] : window_sum(row + c * stretch, width);
        for (size_t i = 0; i < stretch; i += 16) {
            for (size_t c = 0; c < kChains; ++c) {
                const size_t at = 1 + c * stretch + i;
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + at), window_block(row, width, at, carry[c]));
                carry[c] = sums[at + 15];
            }
        }
        x = 1 + kChains * stretch;
    }
    uint16_t sum = sums[x - 1];
    for (; x + 16 <= count; x += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), window_block(row, width, x, sum));
        sum = sums[x + 15];
    }
    for (; x < count; ++x) {
        sum = static_cast<uint16_t>(sum + row[x + width - 1] - row[x - 1]);
        sums[x] = sum;
    }
}

void split4_run_avx2(const uint8_t* bytes, size_t quads, uint8_t* const out[4]) {
    // 32 quads at a time. Within each 128-bit lane, a byte shuffle gathers
    // byte k of the lane's four quads into dword k; a 4 x 4 transpose of
    // dwords across the four vectors and a dword permute then put each
    // phase's bytes in quad order.
    const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                            0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t j = 0;
    for (; j + 32 <= quads; j += 32) {
        __m256i v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 4 * j + 32 * i)),
                                       gather);
        const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
        const __m256i phase[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                                  _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + j), _mm256_permutevar8x32_epi32(phase[k], order));
    }
    uint8_t* const rest[4] = {out[0] + j, out[1] + j, out[2] + j, out[3] + j};
    split4_run_sse2(bytes + 4 * j, quads - j, rest);
}

// 32 placements at a time. vmpsadbw compares one 4-byte needle block with
// the 8 placements starting in each 128-bit lane; loading at x and at x + 8
// covers placements 0-7 and 16-23, then 8-15 and 24-31.
//
// Worst cases of the 16-bit lanes (every difference 255):
//   add_blocks_16: 1020 per block, so at most 64 blocks (65280) per call
//     unless the caller bounds the whole sum;
//   add_tail_16:   255 per column, at most 3 columns (765);
//   add_row_16:    both, for callers that keep 255 x columns added <= 65535.
// The 32-bit sums stay below 2^31: norm = 255 w h < 2^31.
namespace {

// Adds needle blocks b0 .. b1 - 1 of row `needle` against the 32 placements
// at `hay` to acc_a (0-7, 16-23) and acc_b (8-15, 24-31).
inline void add_blocks_16(const uint8_t* hay, const uint8_t* needle, size_t b0, size_t b1, __m256i& acc_a,
                          __m256i& acc_b) {
    for (size_t b = b0; b < b1; ++b) {
        int quad;
        std::memcpy(&quad, needle + 4 * b, 4);
        const __m256i q = _mm256_set1_epi32(quad);
        acc_a = _mm256_add_epi16(
            acc_a, _mm256_mpsadbw_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + 4 * b)), q, 0));
        acc_b = _mm256_add_epi16(
            acc_b, _mm256_mpsadbw_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + 8 + 4 * b)), q, 0));
    }
}

// Adds columns c0 .. width - 1 (at most 3) one at a time, in natural order:
// lo holds placements 0-15, hi 16-31.
inline void add_tail_16(const uint8_t* hay, const uint8_t* needle, size_t c0, size_t width, __m256i& lo, __m256i& hi) {
    for (size_t c = c0; c < width; ++c) {
        const __m256i t = _mm256_set1_epi8(static_cast<char>(needle[c]));
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + c));
        const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(h, t), _mm256_min_epu8(h, t));
        lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(d)));
        hi = _mm256_add_epi16(hi, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(d, 1)));
    }
}

// vmpsadbw's lane order (acc_a, acc_b) to natural order: placements 0-15, 16-31.
inline __m256i natural_low(__m256i acc_a, __m256i acc_b) { return _mm256_permute2x128_si256(acc_a, acc_b, 0x20); }
inline __m256i natural_high(__m256i acc_a, __m256i acc_b) { return _mm256_permute2x128_si256(acc_a, acc_b, 0x31); }

// Adds a whole row in 16-bit lanes, tail included, in vmpsadbw's lane order.
inline void add_row_16(const uint8_t* hay, const uint8_t* needle, size_t width, __m256i& acc_a, __m256i& acc_b) {
    add_blocks_16(hay, needle, 0, width / 4, acc_a, acc_b);
    if (width % 4 != 0) {
        // From natural order (0-15, 16-31) to the lanes of acc_a and acc_b;
        // the permutation is its own inverse.
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        add_tail_16(hay, needle, width / 4 * 4, width, lo, hi);
        acc_a = _mm256_add_epi16(acc_a, natural_low(lo, hi));
        acc_b = _mm256_add_epi16(acc_b, natural_high(lo, hi));
    }
}

// True when every 16-bit sum exceeds the bound, given limit = bound + 1
// (so bound < 65535): the smaller of each pair of sums reaches the limit,
// that is, the limit minus it saturates to 0 in every lane.
inline bool all_over_16(__m256i acc_a, __m256i acc_b, __m256i limit) {
    const __m256i short_of = _mm256_subs_epu16(limit, _mm256_min_epu16(acc_a, acc_b));
    return _mm256_testz_si256(short_of, short_of);
}

// Widens natural-order 16-bit sums (lo: 0-15, hi: 16-31) into the 32-bit sums.
inline void widen_add(__m256i s[4], __m256i lo, __m256i hi) {
    s[0] = _mm256_add_epi32(s[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(lo)));
    s[1] = _mm256_add_epi32(s[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(lo, 1)));
    s[2] = _mm256_add_epi32(s[2], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(hi)));
    s[3] = _mm256_add_epi32(s[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(hi, 1)));
}

// True when every 32-bit sum exceeds the bound; sums below 2^31 make the
// signed compare exact.
inline bool all_over_32(const __m256i s[4], __m256i bound) {
    __m256i over = _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(s[0], bound), _mm256_cmpgt_epi32(s[1], bound)),
                                    _mm256_and_si256(_mm256_cmpgt_epi32(s[2], bound), _mm256_cmpgt_epi32(s[3], bound)));
    return _mm256_movemask_epi8(over) == -1;
}

// Needles with 255 w h <= 65535: whole sums fit 16-bit lanes, kept in the
// order vmpsadbw produces them and compared there without widening.
uint64_t score_batch_avx2_narrow(const BatchArgs& a, uint64_t* sums) {
    // bound <= norm <= 65535; a bound of 65535 no 16-bit sum exceeds.
    const bool testable = a.bound < 65535;
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(testable ? a.bound + 1 : 0));
    __m256i acc_a = _mm256_setzero_si256(), acc_b = _mm256_setzero_si256();
    for (size_t r = 0; r < a.height; ++r) {
        add_row_16(a.haystack + r * a.stride, a.needle + r * a.width, a.width, acc_a, acc_b);
        if (testable && all_over_16(acc_a, acc_b, limit)) return 0;  // the usual outcome: no single sums to look at
    }
    uint16_t out[32];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), natural_low(acc_a, acc_b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), natural_high(acc_a, acc_b));
    return keep_within_bound(out, a, sums);
}

}  // namespace

uint64_t score_batch_avx2(const BatchArgs& a, uint64_t* sums) {
    if (255 * a.width * a.height <= 65535) return score_batch_avx2_narrow(a, sums);
    const size_t blocks = a.width / 4;
    const __m256i bound = _mm256_set1_epi32(static_cast<int>(a.bound));  // bound <= norm < 2^31
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t r = 0;
    // Rows up to 257 pixels wide add in 16-bit lanes, as for small needles,
    // in chunks of as many rows as keep a chunk's sum below 65535, widened
    // once per chunk. Each row is tested against every lane's room left
    // under the bound: most placements are rejected within the first rows.
    const size_t chunk = a.width <= 257 ? 65534 / (255 * a.width) : 0;
    const __m256i most = _mm256_set1_epi32(65534);
    const __m256i one = _mm256_set1_epi32(1);
    while (chunk > 0 && r < a.height) {
        // min(bound - sum, 65534) + 1 per lane, packed to 16 bits in
        // vmpsadbw's lane order (a: 0-7, 16-23; b: 8-15, 24-31): a lane is
        // over once its chunk sum reaches it. A lane already over packs to
        // 0 and stays over; a chunk sum never reaches 65535.
        __m256i limit[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i lo = _mm256_add_epi32(_mm256_min_epi32(_mm256_sub_epi32(bound, s[k]), most), one);
            const __m256i hi = _mm256_add_epi32(_mm256_min_epi32(_mm256_sub_epi32(bound, s[k + 2]), most), one);
            limit[k] = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
        }
        __m256i acc_a = _mm256_setzero_si256(), acc_b = _mm256_setzero_si256();
        const size_t end = a.height - r < chunk ? a.height : r + chunk;
        for (; r < end; ++r) {
            add_row_16(a.haystack + r * a.stride, a.needle + r * a.width, a.width, acc_a, acc_b);
            const __m256i short_of =
                _mm256_or_si256(_mm256_subs_epu16(limit[0], acc_a), _mm256_subs_epu16(limit[1], acc_b));
            if (_mm256_testz_si256(short_of, short_of)) return 0;  // every placement of the batch is rejected
        }
        widen_add(s, natural_low(acc_a, acc_b), natural_high(acc_a, acc_b));
    }
    for (; r < a.height; ++r) {
        const uint8_t* hay = a.haystack + r * a.stride;
        const uint8_t* needle = a.needle + r * a.width;
        for (size_t b0 = 0; b0 < blocks; b0 += 64) {  // 64 blocks: at most 65280 per lane
            __m256i acc_a = _mm256_setzero_si256(), acc_b = _mm256_setzero_si256();
            add_blocks_16(hay, needle, b0, blocks - b0 < 64 ? blocks : b0 + 64, acc_a, acc_b);
            widen_add(s, natural_low(acc_a, acc_b), natural_high(acc_a, acc_b));
        }
        if (a.width % 4 != 0) {  // the last 1-3 columns in lanes of their own: at most 765
            __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
            add_tail_16(hay, needle, 4 * blocks, a.width, lo, hi);
            widen_add(s, lo, hi);
        }
        if (all_over_32(s, bound)) return 0;  // every placement of the batch is rejected
    }
    uint32_t out[32];
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), s[k]);
    return keep_within_bound(out, a, sums);
}

}  // namespace rc::vision
#endif
