#include "vision/coarse.h"

#include <algorithm>
#include <cmath>

#include "common/thread_pool.h"
#include "vision/match.h"
#include "vision/search.h"

namespace rc::vision {

namespace {

constexpr uint64_t kMargin = 4;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool holds(const GrayImage& image) {
    if (image.width != 0 && image.height > UINT64_MAX / image.width) return false;
    return image.pixels.size() >= image.width * image.height;
}

}  // namespace

GrayImage decimate4(const GrayImage& image, uint64_t px, uint64_t py) {
    GrayImage out;
    if (px >= image.width || py >= image.height) return out;
    out.width = (image.width - px + 3) / 4;
    out.height = (image.height - py + 3) / 4;
    out.pixels.resize(static_cast<size_t>(out.width * out.height));
    uint8_t* dst = out.pixels.data();
    for (uint64_t g = 0; g < out.height; ++g) {
        const uint8_t* src = image.pixels.data() + (py + 4 * g) * image.width + px;
        for (uint64_t j = 0; j < out.width; ++j) *dst++ = src[4 * j];
    }
    return out;
}

std::optional<BestMatch> find_best_match(const GrayImage& haystack, const GrayImage& needle, float confidence) {
    const uint64_t W = haystack.width, H = haystack.height, w = needle.width, h = needle.height;
    if (!std::isfinite(confidence) || confidence < 0.0f || confidence > 1.0f) return std::nullopt;
    if (h > H || w > W || w == 0 || h == 0 || !holds(haystack) || !holds(needle)) return std::nullopt;

    if (w < kCoarseMinimum || h < kCoarseMinimum) {
        auto r = top_candidates(haystack, needle, confidence, std::nullopt, 1);
        if (r.empty()) return std::nullopt;
        return BestMatch{r[0].x, r[0].y, match_score(r[0].sad, r[0].norm)};
    }

    const GrayImage small_needle = decimate4(needle, 0, 0);
    const float coarse_threshold = std::max(confidence - 0.12f, 0.45f);
    // Reduced sads of all phases are comparable: every phase uses the same small needle.
    // All 16 reduced haystacks at once (a sixteenth of the haystack each),
    // made on the pool since each is a separate pass over the haystack.
    std::vector<GrayImage> phases(16);
    ThreadPool::instance().parallel_for(0, 16, 1, [&](size_t b, size_t e) {
        for (size_t p = b; p < e; ++p) phases[p] = decimate4(haystack, p % 4, p / 4);
    });
    TopCollection merged(kCoarseLimit);
    for (uint64_t py = 0; py < 4; ++py) {
        for (uint64_t px = 0; px < 4; ++px) {
            const GrayImage& small_haystack = phases[py * 4 + px];
            // Once 64 are merged, a reduced placement worse than the worst of
            // them can never get in.
            const uint64_t ceiling = merged.full() ? merged.worst().sad : UINT64_MAX;
            for (const MatchCandidate& c :
                 top_candidates(small_haystack, small_needle, coarse_threshold, std::nullopt, kCoarseLimit, ceiling))
                merged.offer(MatchCandidate{px + 4 * c.x, py + 4 * c.y, c.sad, c.norm});
        }
    }
    auto& coarse = merged.items();
    std::sort(coarse.begin(), coarse.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
        return ranks_before(a, b);
    });

    std::optional<MatchCandidate> best;
    for (const MatchCandidate& c : coarse) {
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
    std::optional<BestVariant> best;
    for (size_t i = 0; i < variants.size(); ++i) {
        auto found = find_best_match(haystack, variants[i], confidence);
        if (!found) continue;
        if (!best || found->score > best->match.score) best = BestVariant{*found, i};
        if (i == 0 && best->match.score == 1.0f) break;
    }
    return best;
}

}  // namespace rc::vision
