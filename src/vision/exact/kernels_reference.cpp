// Plain C++ versions of the kernels: the reference every vector version must match.
#include "vision/exact/kernels.h"

namespace rc::vision {

void grey_run_reference(const uint8_t* bgra, uint8_t* grey, size_t n) {
    // The weights add up to 256, so white stays 255; the shift truncates.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = bgra + 4 * i;
        grey[i] = static_cast<uint8_t>((29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8);
    }
}

void split4_run_reference(const uint8_t* bytes, size_t quads, uint8_t* const out[4]) {
    for (size_t j = 0; j < quads; ++j)
        for (size_t k = 0; k < 4; ++k) out[k][j] = bytes[4 * j + k];
}

void add_rows_run_reference(const uint16_t* rows, size_t stride, size_t k, size_t count, uint16_t* out) {
    for (size_t x = 0; x < count; ++x) {
        uint16_t sum = 0;
        for (size_t i = 0; i < k; ++i) sum = static_cast<uint16_t>(sum + rows[i * stride + x]);
        out[x] = sum;
    }
}

void window_sums_run_reference(const uint8_t* row, size_t width, size_t count, uint16_t* sums) {
    if (count == 0) return;
    // A running sum in 16-bit arithmetic that wraps: each difference of two
    // prefix sums is exact while the true window sum is at most 65535.
    uint16_t sum = 0;
    for (size_t x = 0; x < width; ++x) sum = static_cast<uint16_t>(sum + row[x]);
    sums[0] = sum;
    for (size_t x = 1; x < count; ++x) {
        sum = static_cast<uint16_t>(sum + row[x + width - 1] - row[x - 1]);
        sums[x] = sum;
    }
}

uint64_t row_bound_batch_reference(const RowSumArgs& a) {
    uint64_t mask = 0;
    for (size_t i = 0; i < a.count; ++i) {
        uint64_t sum = 0;
        for (size_t r = 0; r < a.height && sum <= a.bound; ++r) {
            const int d = static_cast<int>(a.row_sums[r * a.stride + i]) - static_cast<int>(a.needle_sums[r]);
            sum += static_cast<uint64_t>(d < 0 ? -d : d);
        }
        if (sum <= a.bound) mask |= uint64_t{1} << i;
    }
    return mask;
}

uint64_t score_batch_reference(const BatchArgs& a, uint64_t* sums) {
    uint64_t mask = 0;
    for (size_t i = 0; i < a.count; ++i) {
        uint64_t sum = 0;
        bool rejected = false;
        for (size_t r = 0; r < a.height && !rejected; ++r) {
            const uint8_t* hay = a.haystack + r * a.stride + i;
            const uint8_t* needle = a.needle + r * a.width;
            uint64_t row = 0;
            for (size_t c = 0; c < a.width; ++c) {
                int d = static_cast<int>(hay[c]) - static_cast<int>(needle[c]);
                row += static_cast<uint64_t>(d < 0 ? -d : d);
            }
            sum += row;
            rejected = sum > a.bound;  // tested after each complete needle row only
        }
        if (!rejected) {
            sums[i] = sum;
            mask |= uint64_t{1} << i;
        }
    }
    return mask;
}

}  // namespace rc::vision
