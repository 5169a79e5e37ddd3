#include "vision/scaled/find_scaled.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "vision/exact/search.h"
#include "vision/scaled/correlation_search.h"
#include "vision/scaled/edges.h"
#include "vision/scaled/verify.h"

namespace rc::vision {

bool overlaps(const ScaledMatch& a, const ScaledMatch& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

namespace {

bool holds_scale_one(const ScaledSearch& search) { return search.min_scale <= 1.0 && 1.0 <= search.max_scale; }

// Copies at the needle's own size, pixel for pixel or nearly, from the
// exact matcher (a few milliseconds a screen): on a busy screen the
// pyramid's beam can lose one among many near scales and look-alikes.
void add_exact_copies(CorrelationSearch& grey, const GrayImage& haystack, const GrayImage& needle,
                      const ScaledSearch& search, std::vector<Placed>& placed) {
    if (!holds_scale_one(search) || needle.width > haystack.width || needle.height > haystack.height) return;
    const size_t count = std::min<size_t>(kMaxResults, search.max_results + kVerifiedCandidates);
    for (const Match& m : find_all_matches(haystack, needle, kExactSimilarity, count)) {
        const Placed p = grey.place(m.x, m.y, needle.width, needle.height);
        if (p.match.score >= search.confidence) placed.push_back(p);
    }
    std::sort(placed.begin(), placed.end(), placed_before);
}

// A theme change can invert some parts of an element and not others (dark
// text on a light button turning light on a dark one, its icon unchanged),
// and then no sign of the grey correlation fits the whole box. The strength
// of edges, whichever way they step, survives that: where inverted
// placements count and no grey placement is close, the edge images are
// searched too. Each placement then scores the better of its grey
// correlation and its edge correlation less kEdgeDiscount.
void add_edge_placements(CorrelationSearch& grey, ScaledScreen& screen, const GrayImage& needle,
                         const ScaledSearch& search, std::vector<Placed>& placed, ReadLog* log, SearchRecord* record) {
    const bool edges_can_pass = search.confidence <= 1.0f - kEdgeDiscount;
    if (!search.allow_inverted || !edges_can_pass) return;
    if (!placed.empty() && placed.front().match.score >= kEdgeTrigger) return;
    const GrayImage edge_needle = edge_strength_border_repeated(needle);
    if (is_flat(edge_needle)) return;
    ScaledSearch edge_search = search;
    edge_search.allow_inverted = false;
    edge_search.verify = false;
    edge_search.confidence = search.confidence + kEdgeDiscount;
    // Coarser refinement there: an edge score counts less than a grey one
    // anyway, and edge images, all thin peaks, would make the fine one climb
    // at nearly every size.
    CorrelationSearch edges(screen.edge_pyramid(), edge_needle, edge_search, false);
    edges.record(log, record, true);
    if (record) record->edge_pass = true;
    std::vector<Placed> found = edges.run();
    for (Placed& p : placed) p.match.score = std::max(p.match.score, edges.place(p.match).match.score - kEdgeDiscount);
    for (Placed& p : found) {
        const Placed g = grey.place(p.match);
        p.match.score = std::max(p.match.score - kEdgeDiscount, g.match.score);
        p.straight = g.straight;
    }
    placed.insert(placed.end(), found.begin(), found.end());
    std::sort(placed.begin(), placed.end(), placed_before);
}

// The placements reported without the check (max_results), or looked at by
// it: max_results + kVerifiedCandidates - 1, as the locator would report
// them without it (a placement that fails still keeps its neighbours out).
size_t reported_budget(const ScaledSearch& search) {
    return search.verify ? search.max_results + kVerifiedCandidates - 1 : search.max_results;
}

// Placements after the budget that the check looks at for the look-alike
// that follows the last one judged, past its copies.
constexpr size_t kFollowingReach = kVerifiedCandidates + 1;

}  // namespace

size_t considered_count(const ScaledSearch& search) {
    return search.verify ? reported_budget(search) + kFollowingReach : reported_budget(search);
}

namespace {

// Up to `count` placements, best first, none overlapping one before it.
std::vector<ScaledMatch> placements_apart(const std::vector<Placed>& placed, size_t count) {
    std::vector<ScaledMatch> apart;
    for (const Placed& p : placed) {
        if (apart.size() >= count) break;
        if (std::none_of(apart.begin(), apart.end(), [&](const ScaledMatch& a) { return overlaps(a, p.match); }))
            apart.push_back(p.match);
    }
    return apart;
}

bool same_content(const GrayImage& haystack, const ScaledMatch& a, const ScaledMatch& b) {
    return same_content(haystack, PlacedBox{a.x, a.y, a.width, a.height}, PlacedBox{b.x, b.y, b.width, b.height});
}

// Placement k's standing among the look-alikes of `apart`: the placements
// that do not show what it shows.
Standing standing_among(const GrayImage& haystack, const std::vector<ScaledMatch>& apart, size_t k) {
    Standing standing;
    standing.best = static_cast<double>(apart[k].score);
    for (size_t j = 0; j < k; ++j) {
        if (same_content(haystack, apart[k], apart[j])) continue;
        if (standing.rank++ == 0) standing.best = static_cast<double>(apart[j].score);
    }
    for (size_t j = k + 1; j < apart.size(); ++j) {
        if (same_content(haystack, apart[k], apart[j])) continue;
        standing.following = static_cast<double>(apart[j].score);
        break;
    }
    return standing;
}

// The placements among the first `budget` of `apart` that pass the
// placement check, max_results at most; the ones after the budget are
// there for the margins.
std::vector<ScaledMatch> checked(CorrelationSearch& grey, const GrayImage& haystack, const GrayImage& needle,
                                 const ScaledSearch& search, const std::vector<ScaledMatch>& apart, size_t budget) {
    std::vector<ScaledMatch> accepted;
    // The needle's own features, made when the first placement needs the
    // trees (a copy does not).
    std::optional<NeedleSummary> summary;
    for (size_t k = 0; k < std::min(apart.size(), budget) && accepted.size() < search.max_results; ++k) {
        const ScaledMatch& m = apart[k];
        // The needle up to brightness and contrast, or a copy of an answer.
        if (m.score >= kCopyScore || std::any_of(accepted.begin(), accepted.end(),
                                                 [&](const ScaledMatch& a) { return same_content(haystack, a, m); })) {
            accepted.push_back(m);
            continue;
        }
        // Its standing among the search's placements, as the trees learnt it.
        Standing standing;
        standing.rank = k;
        standing.best = static_cast<double>(apart.front().score);
        standing.following = k + 1 < apart.size() ? static_cast<double>(apart[k + 1].score) : 0.0;
        const PreparedNeedle& sized = grey.sized(m.width, m.height);
        if (!summary) summary = summarise_needle(needle);
        auto features_with = [&](const Standing& st) {
            return placement_features(*summary, sized.pixels.data(), m.width, m.height, haystack, m.x, m.y,
                                      static_cast<double>(m.score), m.scale, st);
        };
        if (trees_accept(features_with(standing), standing)) {
            accepted.push_back(m);
            continue;
        }
        // Refused, perhaps for copies of it before or just after it: judged
        // again among its look-alikes, and more strictly.
        const Standing among = standing_among(haystack, apart, k);
        if ((among.rank != standing.rank || among.following != standing.following) &&
            trees_accept(features_with(among), among, kCopiesAcceptProbability))
            accepted.push_back(m);
    }
    return accepted;
}

}  // namespace

Pyramid& ScaledScreen::edge_pyramid() {
    std::call_once(edges_made_, [&] {
        edges_ = edge_strength_border_repeated(grey());
        edge_pyramid_ = std::make_unique<Pyramid>(edges_);
    });
    return *edge_pyramid_;
}

std::vector<ScaledMatch> find_scaled(const GrayImage& haystack, const GrayImage& needle, const ScaledSearch& search) {
    ScaledScreen screen(haystack);
    return find_scaled(screen, needle, search);
}

std::vector<ScaledMatch> find_scaled(ScaledScreen& screen, const GrayImage& needle, const ScaledSearch& search,
                                     SearchRecord* record) {
    if (record) *record = SearchRecord{};
    const GrayImage& haystack = screen.grey();
    const uint64_t W = haystack.width, H = haystack.height;
    const uint64_t w = needle.width, h = needle.height;
    if (W == 0 || H == 0 || w == 0 || h == 0 || search.max_results == 0) return {};
    if (haystack.pixels.size() < W * H || needle.pixels.size() < w * h) return {};

    ReadLog log;
    CorrelationSearch grey(screen.pyramid(), needle, search);
    if (record) grey.record(&log, record, false);
    std::vector<Placed> placed = grey.run();
    add_exact_copies(grey, haystack, needle, search, placed);
    add_edge_placements(grey, screen, needle, search, placed, record ? &log : nullptr, record);
    const size_t budget = reported_budget(search);
    const std::vector<ScaledMatch> apart = placements_apart(placed, considered_count(search));
    if (record) {
        record->considered = apart;
        record->read = log.take();
    }
    if (!search.verify) return apart;
    return checked(grey, haystack, needle, search, apart, budget);
}

}  // namespace rc::vision
