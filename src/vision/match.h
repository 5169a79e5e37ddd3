// Scoring of single placements: the threshold, the score, the bounded
// top-candidate collection and the scan of one row of placements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// floor(norm x (1 - clamp(threshold, 0, 1))), the largest accepted sad.
uint64_t max_sad(uint64_t norm, float threshold);

// 1 - sad / norm in 32-bit floats: 1.0 for a perfect match.
float match_score(uint64_t sad, uint64_t norm);

// At most `limit` candidates, unordered. When full, a new candidate replaces
// the worst entry only if it ranks before it.
class TopCollection {
  public:
    explicit TopCollection(size_t limit) : limit_(limit) {}

    void offer(const MatchCandidate& candidate);
    bool full() const { return limit_ > 0 && items_.size() == limit_; }
    // The entry that ranks last; only when not empty.
    const MatchCandidate& worst() const { return items_[worst_]; }
    std::vector<MatchCandidate>& items() { return items_; }

  private:
    void find_worst();

    size_t limit_;
    size_t worst_ = 0;
    std::vector<MatchCandidate> items_;
};

// Lowers a bound shared between threads to `value` unless it is already lower.
void lower_to(std::atomic<uint64_t>& shared, uint64_t value);

// One row of placements: the needle's top-left pixel at (x0 ... x1, y).
struct RowContext {
    const uint8_t* haystack;
    uint64_t haystack_length;
    uint64_t haystack_width;
    const uint8_t* needle;
    uint64_t needle_width;
    uint64_t needle_height;
    uint64_t x0, x1;  // inclusive
    size_t limit;
    uint64_t max_sad;
    uint64_t norm;
    // Shared by the rows of one search: (S << 32) | y for a row y whose
    // collection is full with worst sad S, the lowest such pair so far
    // (UINT64_MAX for none). That row holds `limit` candidates at or below S,
    // so a placement of an upper row needs a sad of at most S to get into
    // the search's result, and one of a lower row (which ranks after equal
    // sums of row y) a sad below S. Null when not shared.
    std::atomic<uint64_t>* full_row = nullptr;
    // Shared by searches whose candidates all go into one collection of
    // `limit` (the coarse pass's phases): the worst sad of a full collection,
    // the lowest so far (UINT64_MAX for none). Its `limit` placements rank
    // before any placement with a larger sad, so those cannot get in; equal
    // sums still can, by position. Null when not shared.
    std::atomic<uint64_t>* ceiling = nullptr;
    // Optional: the haystack's row sums (RowSums) and the needle's, with
    // which placements are rejected before their differences are added.
    const uint16_t* row_sums = nullptr;
    uint64_t row_sums_stride = 0;
    const uint16_t* needle_row_sums = nullptr;
};

// For every haystack row y and placement x (0 ... width - w), the sum of the
// w pixels from (x, y): at most 255 x 257 = 65535 for needles up to 257
// pixels wide, so 16 bits hold it.
struct RowSums {
    std::vector<uint16_t> sums;
    uint64_t stride = 0;  // width - w + 1
};

inline constexpr uint64_t kRowSumMaxWidth = 257;

// Sized for the image; rows are then filled by fill_row_sums, in any order
// and on any thread.
RowSums row_sums_for(const GrayImage& image, uint64_t needle_width);
void fill_row_sums(const GrayImage& image, uint64_t needle_width, uint64_t y, RowSums& out);
std::vector<uint16_t> needle_row_sums(const GrayImage& needle);

// The accepted placements of row y (sad <= max_sad), at most limit of them,
// the best in candidate order, unsorted. Pure: rows may be scanned on any
// number of threads at once. The caller has checked that every placement
// lies inside the haystack.
std::vector<MatchCandidate> scan_row(const RowContext& context, uint64_t y);

}  // namespace rc::vision
