// The inner loops of template location, in a C++ reference version and
// in vector versions chosen once at run time from the CPU's features.
//
// Every version gives bit-identical results: the grey levels, every sum of
// absolute differences, and which placements exceed the bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vision/simd_level.h"

namespace rc::vision {

// The placements x .. x + count - 1 of one haystack row, scored against the
// whole needle. `haystack` points at the first placement's top-left pixel.
struct BatchArgs {
    const uint8_t* haystack;
    size_t stride;  // haystack width
    const uint8_t* needle;
    size_t width;   // needle width
    size_t height;  // needle height
    uint64_t bound; // placements whose sum exceeds this are rejected
    size_t count;   // at most Kernels::batch
};

// The placements x .. x + count - 1 of one haystack row, bounded from below
// by their row sums: |hay row sum - needle row sum| summed over the needle's
// rows is at most the placement's sad (the absolute value of a sum is at most
// the sum of absolute values), so a placement whose bound exceeds `bound`
// cannot be accepted and needs no differences added.
struct RowSumArgs {
    const uint16_t* row_sums;  // the sum of the w haystack pixels from each placement, first placement of row 0
    size_t stride;             // entries per row of row_sums
    const uint16_t* needle_sums;  // the needle's h row sums
    size_t height;
    uint64_t bound;  // below 65535
    size_t count;    // at most 64
};

struct Kernels {
    SimdLevel level;
    // grey[i] = (29 B + 150 G + 77 R) >> 8 for the n pixels of bgra.
    void (*grey_run)(const uint8_t* bgra, uint8_t* grey, size_t n);
    // Writes the sum of each placement that stays within the bound to sums[i]
    // and returns the mask of those placements (bit i for placement x + i).
    // Sums of rejected placements are left unspecified.
    uint64_t (*score_batch)(const BatchArgs& args, uint64_t* sums);
    // out[k][j] = bytes[4 j + k] for j < quads: one row of an image split
    // into the four column phases of a reduction by 4.
    void (*split4_run)(const uint8_t* bytes, size_t quads, uint8_t* const out[4]);
    // The mask of placements whose row-sum bound stays within args.bound.
    uint64_t (*row_bound_batch)(const RowSumArgs& args);
    // sums[x] = row[x] + ... + row[x + width - 1] for x < count, modulo 2^16
    // (exact while 255 width <= 65535); reads row[0 .. count + width - 2].
    void (*window_sums_run)(const uint8_t* row, size_t width, size_t count, uint16_t* sums);
    // out[x] = rows[x] + rows[stride + x] + ... + rows[(k - 1) stride + x]
    // for x < count, modulo 2^16: the sums of blocks of k rows.
    void (*add_rows_run)(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out);
    size_t batch;  // placements per score_batch call, at most 64
    // Vector versions need norm = 255 w h below 2^31 (32-bit signed lanes),
    // and may read up to this many bytes past the start of the last needle
    // row of a placement batch: batch + needle width + slack.
    size_t read_slack;
};

// The kernels for simd_level().
const Kernels& kernels();
const Kernels& kernels_for(SimdLevel level);  // a level above the CPU's gives the best available

// Bytes that the vector kernels may read beyond a row, for any batch size.
inline constexpr size_t kReadSlack = 72;

// The versions themselves (present only where the compiler and CPU allow).
void grey_run_reference(const uint8_t* bgra, uint8_t* grey, size_t n);
uint64_t score_batch_reference(const BatchArgs& args, uint64_t* sums);
uint64_t row_bound_batch_reference(const RowSumArgs& args);
uint64_t row_bound_batch_sse2(const RowSumArgs& args);
uint64_t row_bound_batch_avx2(const RowSumArgs& args);
void window_sums_run_reference(const uint8_t* row, size_t width, size_t count, uint16_t* sums);
void window_sums_run_avx2(const uint8_t* row, size_t width, size_t count, uint16_t* sums);
void add_rows_run_reference(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out);
void add_rows_run_avx2(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out);
void split4_run_reference(const uint8_t* bytes, size_t quads, uint8_t* const out[4]);
void split4_run_sse2(const uint8_t* bytes, size_t quads, uint8_t* const out[4]);
void split4_run_avx2(const uint8_t* bytes, size_t quads, uint8_t* const out[4]);
void grey_run_sse2(const uint8_t* bgra, uint8_t* grey, size_t n);
uint64_t score_batch_sse2(const BatchArgs& args, uint64_t* sums);
void grey_run_avx2(const uint8_t* bgra, uint8_t* grey, size_t n);
uint64_t score_batch_avx2(const BatchArgs& args, uint64_t* sums);
void grey_run_avx512(const uint8_t* bgra, uint8_t* grey, size_t n);
uint64_t score_batch_avx512(const BatchArgs& args, uint64_t* sums);

}  // namespace rc::vision
