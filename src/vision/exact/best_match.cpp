#include "vision/exact/best_match.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "common/thread_pool.h"
#include "vision/exact/phases.h"
#include "vision/exact/score.h"
#include "vision/exact/search.h"

namespace rc::vision {

namespace {

// Pixels searched around a reduced candidate's full-resolution place on
// every side: a placement of the reduced phases stands for the 4 x 4 block
// of full-resolution placements it was sampled from.
constexpr uint64_t kMargin = 4;
// The similarity a reduced placement needs to be refined: the confidence
// less kReducedSlack (a reduced needle's 1/16 of the pixels can score below
// the whole needle), but never below kReducedFloor, where nearly every
// placement would pass and the refinement become exhaustive.
constexpr float kReducedSlack = 0.12f;
constexpr float kReducedFloor = 0.45f;

// Reduced needles from this many pixels on (a 128 x 128 needle gives 1,024,
// a 64 x 48 one 192) have their placements bounded by row sums first. The
// 8 x 8 of a 32 x 32 needle is left out: its first rows of differences
// reject about as fast as the row sums would, and filling them costs more.
constexpr uint64_t kRowSumMinArea = 128;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool holds(const GrayImage& image) {
    if (image.width != 0 && image.height > UINT64_MAX / image.width) return false;
    return image.pixels.size() >= image.width * image.height;
}

// The kReducedLimit best reduced placements of all phases, in full-resolution
// coordinates and candidate order: the best of the top_candidates results of
// every phase. The rows of all phases are scanned in one pass over the pool,
// and the phases share one bound: once kReducedLimit candidates of any phases
// are merged, a placement with a larger sad cannot get in anywhere.
std::vector<MatchCandidate> reduced_candidates(const std::vector<GrayImage>& phases, const GrayImage& small_needle,
                                               float threshold) {
    const uint64_t w = small_needle.width, h = small_needle.height;
    if (w == 0 || h == 0 || h > UINT64_MAX / w || w * h > UINT64_MAX / 255) return {};  // as top_candidates
    const uint64_t norm = 255 * w * h;
    const uint64_t limit_sad = max_sad(norm, threshold);
    std::atomic<uint64_t> ceiling{UINT64_MAX};
    std::atomic<uint64_t> full_rows[16];
    RowContext contexts[16];
    uint64_t first_row[17] = {};  // phase p owns rows first_row[p] ... first_row[p + 1] - 1 of the pass
    uint64_t placements = 0;
    for (size_t p = 0; p < 16; ++p) {
        const GrayImage& image = phases[p];
        full_rows[p].store(UINT64_MAX, std::memory_order_relaxed);
        uint64_t rows = 0;
        if (image.width >= w && image.height >= h) {
            rows = image.height - h + 1;
            placements += (image.width - w + 1) * rows;
            contexts[p] = RowContext{image.pixels.data(),
                                     image.pixels.size(),
                                     image.width,
                                     small_needle.pixels.data(),
                                     w,
                                     h,
                                     0,
                                     image.width - w,
                                     kReducedLimit,
                                     limit_sad,
                                     norm,
                                     &full_rows[p],
                                     &ceiling};
        }
        first_row[p + 1] = first_row[p] + rows;
    }
    // Large reduced needles run most of their rows before the bound rejects
    // them; their row sums reject most placements at a fraction of the cost.
    NeedleSums needle_sums;
    if (w * h >= kRowSumMinArea) needle_sums = NeedleSums::of(small_needle);
    for (RowContext& context : contexts) needle_sums.attach(context);
    std::mutex merged_mutex;
    TopCollection merged(kReducedLimit);
    // Each row's candidates are merged as soon as the row is done: the
    // shared bound is only as tight as the merged collection, and the first
    // rows of a run would otherwise all be scanned under the threshold alone.
    auto scan = [&](size_t b, size_t e) {
        RowScanner scanner;
        size_t p = static_cast<size_t>(std::upper_bound(first_row, first_row + 17, uint64_t{b}) - first_row - 1);
        for (size_t i = b; i < e; ++i) {
            while (i >= first_row[p + 1]) ++p;
            const std::vector<MatchCandidate> found = scanner.scan(contexts[p], i - first_row[p]);
            if (found.empty()) continue;
            const uint64_t px = p % 4, py = p / 4;
            std::lock_guard<std::mutex> guard(merged_mutex);
            for (const MatchCandidate& c : found)
                merged.offer(MatchCandidate{px + 4 * c.x, py + 4 * c.y, c.sad, c.norm});
            if (merged.full()) lower_to(ceiling, merged.worst().sad);
        }
    };
    const size_t rows = static_cast<size_t>(first_row[16]);
    if (!worth_parallel(placements, w * h)) {
        scan(0, rows);
    } else {
        ThreadPool& pool = ThreadPool::instance();
        pool.parallel_for(0, rows, pool.balanced_grain(rows), [&](size_t b, size_t e) { scan(b, e); });
    }
    std::vector<MatchCandidate> best = std::move(merged.items());
    std::sort(best.begin(), best.end(),
              [](const MatchCandidate& a, const MatchCandidate& b) { return ranks_before(a, b); });
    return best;
}

}  // namespace

bool needs_phases(const GrayImage& needle) {
    return needle.width >= kReducedMinimum && needle.height >= kReducedMinimum;
}

std::optional<BestMatch> find_best_match(const GrayImage& haystack, const GrayImage& needle, float confidence) {
    return find_best_match(haystack, nullptr, needle, confidence);
}

std::optional<BestMatch> find_best_match(const GrayImage& haystack, const std::vector<GrayImage>* phases,
                                         const GrayImage& needle, float confidence) {
    const uint64_t W = haystack.width, H = haystack.height, w = needle.width, h = needle.height;
    if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) return std::nullopt;
    if (h > H || w > W || w == 0 || h == 0 || !holds(haystack) || !holds(needle)) return std::nullopt;

    if (!needs_phases(needle)) {
        auto r = top_candidates(haystack, needle, confidence, std::nullopt, 1);
        if (r.empty()) return std::nullopt;
        return BestMatch{r[0].x, r[0].y, match_score(r[0].sad, r[0].norm)};
    }

    const GrayImage small_needle = decimate4(needle, 0, 0);
    const float reduced_threshold = std::max(confidence - kReducedSlack, kReducedFloor);
    // Reduced sads of all phases are comparable: every phase uses the same small needle.
    std::vector<GrayImage> own_phases;
    if (phases == nullptr) {
        own_phases = decimate4_all(haystack);
        phases = &own_phases;
    }
    const std::vector<MatchCandidate> reduced = reduced_candidates(*phases, small_needle, reduced_threshold);

    std::optional<MatchCandidate> best;
    for (const MatchCandidate& c : reduced) {
        const uint64_t x0 = c.x < kMargin ? 0 : c.x - kMargin;
        const uint64_t x_end = std::min(W, saturating_add(saturating_add(c.x, w), kMargin));
        const uint64_t y0 = c.y < kMargin ? 0 : c.y - kMargin;
        const uint64_t y_end = std::min(H, saturating_add(saturating_add(c.y, h), kMargin));
        if (x_end - x0 < w || y_end - y0 < h) continue;
        // Only a placement at least as good as the best so far can replace it.
        auto r = top_candidates(haystack, needle, confidence, SearchWindow{x0, y0, x_end - x0, y_end - y0}, 1,
                                best ? best->sad : UINT64_MAX);
        if (!r.empty() && (!best || ranks_before(r[0], *best))) {
            best = r[0];
            if (best->sad == 0) break;  // nothing can beat an exact match
        }
    }
    if (!best) return std::nullopt;
    return BestMatch{best->x, best->y, match_score(best->sad, best->norm)};
}

std::optional<BestVariant> find_best_variant(const GrayImage& haystack, const std::vector<GrayImage>& variants,
                                             float confidence) {
    return find_best_variant(haystack, nullptr, variants, confidence);
}

std::optional<BestVariant> find_best_variant(const GrayImage& haystack, const std::vector<GrayImage>* phases,
                                             const std::vector<GrayImage>& variants, float confidence) {
    // The haystack is reduced once, for the first variant that needs it.
    std::vector<GrayImage> own_phases;
    std::optional<BestVariant> best;
    for (size_t i = 0; i < variants.size(); ++i) {
        if (phases == nullptr && needs_phases(variants[i]) && variants[i].width <= haystack.width &&
            variants[i].height <= haystack.height && holds(haystack)) {
            own_phases = decimate4_all(haystack);
            phases = &own_phases;
        }
        auto found = find_best_match(haystack, phases, variants[i], confidence);
        if (!found) continue;
        if (!best || found->score > best->match.score) best = BestVariant{*found, i};
        if (i == 0 && best->match.score == 1.0f) break;
    }
    return best;
}

}  // namespace rc::vision
