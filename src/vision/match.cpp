#include "vision/match.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vision/kernels.h"

namespace rc::vision {

uint64_t max_sad(uint64_t norm, float threshold) {
    float t = std::clamp(threshold, 0.0f, 1.0f);  // NaN stays NaN and gives 0 below
    float d = 1.0f - t;
    double m = std::floor(static_cast<double>(norm) * static_cast<double>(d));
    if (!(m >= 0.0)) return 0;
    if (m >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
    return static_cast<uint64_t>(m);
}

float match_score(uint64_t sad, uint64_t norm) {
    return 1.0f - static_cast<float>(sad) / static_cast<float>(norm);
}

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
    if (best.level == SimdLevel::avx512bw && count <= 32) return kernels_for(count <= 8 ? SimdLevel::sse2 : SimdLevel::avx2);
    if (best.level == SimdLevel::avx2 && count <= 8) return kernels_for(SimdLevel::sse2);
    return best;
}

}  // namespace

void lower_to(std::atomic<uint64_t>& shared, uint64_t value) {
    uint64_t seen = shared.load(std::memory_order_relaxed);
    while (value < seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

RowSums row_sums_for(const GrayImage& image, uint64_t needle_width) {
    RowSums out;
    if (needle_width == 0 || needle_width > image.width) return out;
    out.stride = image.width - needle_width + 1;
    out.sums.resize(static_cast<size_t>(out.stride * image.height));
    return out;
}

void fill_row_sums(const GrayImage& image, uint64_t needle_width, uint64_t y, RowSums& out) {
    const uint8_t* row = image.pixels.data() + y * image.width;
    uint16_t* sums = out.sums.data() + y * out.stride;
    kernels().window_sums_run(row, static_cast<size_t>(needle_width), static_cast<size_t>(out.stride), sums);
}

std::vector<uint16_t> needle_row_sums(const GrayImage& needle) {
    std::vector<uint16_t> sums(static_cast<size_t>(needle.height));
    for (uint64_t r = 0; r < needle.height; ++r) {
        uint32_t sum = 0;
        for (uint64_t x = 0; x < needle.width; ++x) sum += needle.pixels[r * needle.width + x];
        sums[r] = static_cast<uint16_t>(sum);
    }
    return sums;
}

std::vector<MatchCandidate> scan_row(const RowContext& c, uint64_t y) {
    TopCollection top(c.limit);
    if (c.limit == 0 || c.x1 < c.x0) return {};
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
        if (c.row_sums != nullptr && bound < 65535) {
            // Placements whose row sums alone exceed the bound are skipped;
            // the scan goes on from the first one that may be within it.
            if (known == 0) {
                known = std::min<uint64_t>(64, span);
                maybe = fast.row_bound_batch(RowSumArgs{c.row_sums + y * c.row_sums_stride + xb,
                                                        static_cast<size_t>(c.row_sums_stride), c.needle_row_sums,
                                                        static_cast<size_t>(h), bound, static_cast<size_t>(known)});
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
        BatchArgs args{c.haystack + start, static_cast<size_t>(stride), c.needle, static_cast<size_t>(w),
                       static_cast<size_t>(h), bound, static_cast<size_t>(std::min<uint64_t>(k.batch, span))};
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
