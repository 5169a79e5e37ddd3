#include "vision/exact/score.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "vision/exact/kernels.h"

namespace rc::vision {

uint64_t max_sad(uint64_t norm, float threshold) {
    float t = std::clamp(threshold, 0.0f, 1.0f);  // NaN stays NaN and gives 0 below
    float d = 1.0f - t;
    double m = std::floor(static_cast<double>(norm) * static_cast<double>(d));
    if (!(m >= 0.0)) return 0;
    if (m >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
    return static_cast<uint64_t>(m);
}

float match_score(uint64_t sad, uint64_t norm) { return 1.0f - static_cast<float>(sad) / static_cast<float>(norm); }

void TopCollection::find_worst() {
    worst_ = 0;
    for (size_t i = 1; i < items_.size(); ++i)
        if (ranks_before(items_[worst_], items_[i])) worst_ = i;
}

void TopCollection::offer(const MatchCandidate& candidate) {
    if (limit_ == 0) return;
    if (items_.size() < limit_) {
        if (items_.empty()) items_.reserve(std::min<size_t>(limit_, 8));
        items_.push_back(candidate);
        if (items_.size() == limit_) find_worst();
        return;
    }
    if (!ranks_before(candidate, items_[worst_])) return;
    items_[worst_] = candidate;
    find_worst();
}

namespace {

// The kernel for the `count` placements left in a row: narrower versions
// when few remain (AVX-512 from 33, AVX2 from 9), so that small windows
// (the refinement's 9 columns) do not pay for 64 lanes and keep the SSE2
// version's per-placement early exits.
const Kernels& kernels_for_count(const Kernels& best, uint64_t count) {
    if (best.level == SimdLevel::avx512bw && count <= 32)
        return kernels_for(count <= 8 ? SimdLevel::sse2 : SimdLevel::avx2);
    if (best.level == SimdLevel::avx2 && count <= 8) return kernels_for(SimdLevel::sse2);
    return best;
}

}  // namespace

void lower_to(std::atomic<uint64_t>& shared, uint64_t value) {
    uint64_t seen = shared.load(std::memory_order_relaxed);
    while (value < seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

NeedleSums NeedleSums::of(const GrayImage& needle) {
    NeedleSums out;
    const uint64_t w = needle.width, h = needle.height;
    if (w == 0 || w > kRowSumMaxWidth) return out;
    out.rows.resize(static_cast<size_t>(h));
    for (uint64_t r = 0; r < h; ++r) {
        uint32_t sum = 0;
        for (uint64_t x = 0; x < w; ++x) sum += needle.pixels[r * w + x];
        out.rows[r] = static_cast<uint16_t>(sum);
    }
    // Blocks as tall as 16 bits allow, four rows at most (taller blocks
    // reject too little), and at least two blocks to a needle.
    for (uint64_t k : {4, 2})
        if (255 * w * k <= 65535 && h >= 2 * k) {
            out.block_rows = k;
            break;
        }
    for (uint64_t b = 0; out.block_rows != 0 && b < h / out.block_rows; ++b) {
        uint32_t sum = 0;
        for (uint64_t r = 0; r < out.block_rows; ++r) sum += out.rows[b * out.block_rows + r];
        out.blocks.push_back(static_cast<uint16_t>(sum));
    }
    return out;
}

void NeedleSums::attach(RowContext& context) const {
    if (empty()) return;
    context.needle_row_sums = rows.data();
    context.needle_block_sums = block_rows != 0 ? blocks.data() : nullptr;
    context.block_rows = block_rows;
}

namespace {

thread_local SumBuffer spare_rows, spare_blocks;

}  // namespace

RowScanner::RowScanner() {
    std::swap(rows_, spare_rows);
    std::swap(blocks_, spare_blocks);
}

RowScanner::~RowScanner() {
    // The larger buffers stay with the thread, up to a megabyte each (the
    // sums of a screen search take a few hundred kilobytes; a rare giant
    // needle's are not worth keeping). A scanner made while another one held
    // them has its own, which go when it does unless larger.
    constexpr size_t kKeep = (size_t{1} << 20) / sizeof(uint16_t);
    if (rows_.capacity > spare_rows.capacity && rows_.capacity <= kKeep) std::swap(rows_, spare_rows);
    if (blocks_.capacity > spare_blocks.capacity && blocks_.capacity <= kKeep) std::swap(blocks_, spare_blocks);
}

uint16_t* SumBuffer::reserve(size_t size, size_t keep) {
    if (size > capacity) {
        const size_t grown = std::max(size, 2 * capacity);
        std::unique_ptr<uint16_t[]> more(new uint16_t[grown]);  // left uninitialised: written before it is read
        if (keep != 0) std::memcpy(more.get(), data.get(), keep * sizeof(uint16_t));
        data = std::move(more);
        capacity = grown;
    }
    return data.get();
}

void RowScanner::prepare(const RowContext& c, uint64_t y) {
    const uint64_t h = c.needle_height, n = c.x1 - c.x0 + 1, k = c.block_rows;
    if (context_ != &c || y < first_ || y > next_) {
        // Not the next rows of the same run: start over from row y.
        context_ = &c;
        first_ = next_ = blocks_end_ = y;
    } else if (y - first_ >= 4 * h + 64) {
        // Drop the rows above y, so that a long run keeps a few rows' worth.
        // A scan that skipped rows may have no blocks from row y on yet.
        const size_t drop = static_cast<size_t>((y - first_) * n);
        std::memmove(rows_.data.get(), rows_.data.get() + drop,
                     static_cast<size_t>((next_ - y) * n) * sizeof(uint16_t));
        if (k != 0 && blocks_end_ > y)
            std::memmove(blocks_.data.get(), blocks_.data.get() + drop,
                         static_cast<size_t>((blocks_end_ - y) * n) * sizeof(uint16_t));
        blocks_end_ = std::max(blocks_end_, y);
        first_ = y;
    }
    const Kernels& fast = kernels();
    if (next_ < y + h) {
        uint16_t* rows =
            rows_.reserve(static_cast<size_t>((y + h - first_) * n), static_cast<size_t>((next_ - first_) * n));
        for (; next_ < y + h; ++next_)
            fast.window_sums_run(c.haystack + next_ * c.haystack_width + c.x0, static_cast<size_t>(c.needle_width),
                                 static_cast<size_t>(n), rows + (next_ - first_) * n);
    }
    // Blocks of k rows from each row whose block is complete.
    if (k != 0 && blocks_end_ + k <= next_) {
        const uint64_t end = next_ + 1 - k;
        uint16_t* blocks =
            blocks_.reserve(static_cast<size_t>((end - first_) * n), static_cast<size_t>((blocks_end_ - first_) * n));
        for (; blocks_end_ < end; ++blocks_end_)
            fast.add_rows_run(rows_.data.get() + (blocks_end_ - first_) * n, static_cast<size_t>(n),
                              static_cast<size_t>(k), static_cast<size_t>(n), blocks + (blocks_end_ - first_) * n);
    }
}

std::vector<MatchCandidate> scan_row(const RowContext& c, uint64_t y) { return RowScanner().scan(c, y); }

std::vector<MatchCandidate> RowScanner::scan(const RowContext& c, uint64_t y) {
    TopCollection top(c.limit);
    if (c.limit == 0 || c.x1 < c.x0) return {};
    const bool with_sums = c.needle_row_sums != nullptr;
    if (with_sums) prepare(c, y);
    const uint64_t n = c.x1 - c.x0 + 1, slot = with_sums ? y - first_ : 0;
    const uint64_t w = c.needle_width, h = c.needle_height, stride = c.haystack_width;
    // The vector kernels add in 32-bit signed lanes.
    const bool vector_sums = c.norm < (uint64_t{1} << 31);
    const Kernels& fast = vector_sums ? kernels() : kernels_for(SimdLevel::none);
    const Kernels& reference = kernels_for(SimdLevel::none);
    uint64_t sums[64];
    // The row-sum verdict of placements xb .. xb + known - 1 (bit i for
    // xb + i), kept until they are passed: bounds only tighten during the
    // scan, so a verdict taken under an earlier bound still holds every
    // placement the current one would keep, and the kernel applies the
    // current bound itself.
    uint64_t maybe = 0, known = 0;
    for (uint64_t xb = c.x0; xb <= c.x1;) {
        // Once the collection is full, a later placement of this row (same y,
        // larger x) gets in only with a sad below the worst entry's, so that
        // tighter bound rejects the same placements the offer would drop, earlier.
        uint64_t bound = c.max_sad;
        if (top.full()) {
            if (top.worst().sad == 0) break;
            bound = std::min(bound, top.worst().sad - 1);
        }
        if (c.full_row != nullptr) {
            const uint64_t packed = c.full_row->load(std::memory_order_relaxed);
            if (packed != UINT64_MAX) {
                const uint64_t sad = packed >> 32, row = packed & 0xFFFFFFFFu;
                if (y < row) {
                    bound = std::min(bound, sad);
                } else if (y > row) {
                    if (sad == 0) break;  // nothing of this row can get in any more
                    bound = std::min(bound, sad - 1);
                }
            }
        }
        if (c.ceiling != nullptr) bound = std::min(bound, c.ceiling->load(std::memory_order_relaxed));
        uint64_t span = c.x1 - xb + 1;  // placements from xb that may still be within the bound
        if (with_sums && bound < 65535) {
            // Placements whose row sums alone exceed the bound are skipped;
            // the scan goes on from the first one that may be within it.
            // Block sums sort out most of them at a fraction of the cost.
            if (known == 0) {
                known = std::min<uint64_t>(64, span);
                const uint64_t at = slot * n + (xb - c.x0);
                maybe = ~uint64_t{0} >> (64 - known);
                if (c.block_rows != 0)
                    maybe = fast.row_bound_batch(
                        RowSumArgs{blocks_.data.get() + at, static_cast<size_t>(c.block_rows * n), c.needle_block_sums,
                                   static_cast<size_t>(h / c.block_rows), bound, static_cast<size_t>(known)});
                // Row sums for the groups of 16 placements that the blocks left some of.
                for (uint64_t g = 0; g < known && maybe >> g != 0; g += 16) {
                    const uint64_t group = std::min<uint64_t>(16, known - g);
                    if ((maybe >> g & 0xFFFF) == 0) continue;
                    const uint64_t kept = fast.row_bound_batch(
                        RowSumArgs{rows_.data.get() + at + g, static_cast<size_t>(n), c.needle_row_sums,
                                   static_cast<size_t>(h), bound, static_cast<size_t>(group)});
                    maybe &= ~(uint64_t{0xFFFF} << g) | kept << g;
                }
            }
            if (maybe == 0) {
                xb += known;
                known = 0;
                continue;
            }
            const uint64_t skip = static_cast<uint64_t>(std::countr_zero(maybe));
            xb += skip;
            maybe >>= skip;
            known -= skip;
            span = 64 - static_cast<uint64_t>(std::countl_zero(maybe));  // up to the last placement kept
        }
        const Kernels& wide = kernels_for_count(fast, c.x1 - xb + 1);
        const uint64_t start = y * stride + xb;
        // Vector loads reach past the batch's last needed pixel; near the end
        // of the buffer the reference kernel takes over.
        const bool room = start + (h - 1) * stride + wide.batch + w + wide.read_slack <= c.haystack_length;
        const Kernels& k = room ? wide : reference;
        BatchArgs args{c.haystack + start,
                       static_cast<size_t>(stride),
                       c.needle,
                       static_cast<size_t>(w),
                       static_cast<size_t>(h),
                       bound,
                       static_cast<size_t>(std::min<uint64_t>(k.batch, span))};
        uint64_t mask = k.score_batch(args, sums);
        for (size_t i = 0; mask != 0; ++i, mask >>= 1)
            if (mask & 1) top.offer(MatchCandidate{xb + i, y, sums[i], c.norm});
        if (c.full_row != nullptr && top.full() && top.worst().sad <= 0xFFFFFFFFu && y <= 0xFFFFFFFFu)
            lower_to(*c.full_row, (top.worst().sad << 32) | y);
        if (c.ceiling != nullptr && top.full()) lower_to(*c.ceiling, top.worst().sad);
        xb += args.count;
        if (known > args.count) {
            maybe >>= args.count;
            known -= args.count;
        } else {
            maybe = 0;
            known = 0;
        }
    }
    return std::move(top.items());
}

}  // namespace rc::vision
