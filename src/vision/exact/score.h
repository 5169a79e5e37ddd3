// Scoring of single placements: the threshold, the score, the bounded
// top-candidate collection and the scan of one row of placements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    // Optional (NeedleSums::attach): the needle's row sums, with which
    // placements are rejected before their differences are added, and the
    // sums of its blocks of block_rows rows, a coarser bound tried first.
    const uint16_t* needle_row_sums = nullptr;
    const uint16_t* needle_block_sums = nullptr;
    uint64_t block_rows = 0;  // 0: no block bound
};

// A placement's row-sum bound, the sum over needle rows of |sum of the w
// haystack pixels of that row - the needle row's sum|, is at most its sad
// (the absolute value of a sum is at most the sum of absolute values). So
// is the same over blocks of k rows, which is cheaper and looser. Window
// sums are at most 255 x 257 = 65535 for needles up to 257 pixels wide, so
// 16 bits hold them.
inline constexpr uint64_t kRowSumMaxWidth = 257;

struct NeedleSums {
    std::vector<uint16_t> rows;    // one per needle row
    std::vector<uint16_t> blocks;  // one per whole block of block_rows rows
    uint64_t block_rows = 0;

    // Empty for needles wider than kRowSumMaxWidth.
    static NeedleSums of(const GrayImage& needle);
    bool empty() const { return rows.empty(); }
    void attach(RowContext& context) const;
};

// A growable buffer of 16-bit sums, left uninitialised.
struct SumBuffer {
    std::unique_ptr<uint16_t[]> data;
    size_t capacity = 0;
    // Room for `size` entries, keeping the first `keep`.
    uint16_t* reserve(size_t size, size_t keep);
};

// Scans rows of placements, keeping the haystack's window sums of the
// rows it has seen: a run of consecutive rows of one context computes each
// haystack row's sums once. One scanner per thread; it keeps a pointer to
// the last context, which must stay unchanged while the scanner is used.
class RowScanner {
  public:
    RowScanner();
    ~RowScanner();
    RowScanner(const RowScanner&) = delete;
    RowScanner& operator=(const RowScanner&) = delete;

    std::vector<MatchCandidate> scan(const RowContext& context, uint64_t y);

  private:
    void prepare(const RowContext& context, uint64_t y);

    const RowContext* context_ = nullptr;
    // Window sums of rows first_ ... next_ - 1 and block sums of the blocks
    // starting at rows first_ ... blocks_end_ - 1, a row of the placements'
    // columns each.
    uint64_t first_ = 0, next_ = 0, blocks_end_ = 0;
    // Taken from the thread's spare buffers and given back, so that the
    // runs of a search, and the searches after it, reuse their memory.
    SumBuffer rows_, blocks_;
};

// The accepted placements of row y (sad <= max_sad), at most limit of them,
// the best in candidate order, unsorted. Pure: rows may be scanned on any
// number of threads at once. The caller has checked that every placement
// lies inside the haystack. RowScanner::scan gives the same, faster for
// consecutive rows.
std::vector<MatchCandidate> scan_row(const RowContext& context, uint64_t y);

}  // namespace rc::vision
