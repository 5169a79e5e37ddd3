#include "vision/scaled/correlation_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/thread_pool.h"
#include "vision/scaled/coarse_pass.h"
#include "vision/scaled/correlation_rule.h"
#include "vision/scaled/scales.h"

namespace rc::vision {

namespace {

// Candidates refined in all, at least ...
constexpr size_t kCandidates = 256;
// ... and of each coarse scale's, this many at least.
constexpr size_t kReservedPerScale = 8;
// Candidates kept after each level at least (the better half goes on), and
// always twice the results asked for and this many more.
constexpr size_t kBeamFloor = 16;
constexpr size_t kBeamSpare = 4;
// ... and the best of each coarse scale's, whatever the others score: a
// candidate whose scale is still a grid step off the element's scores
// below many placements of look-alikes at their own scale until the levels
// below have moved it there.
constexpr size_t kKeptPerScale = 2;
// Candidates polished at full resolution beyond the results asked for.
constexpr size_t kPolished = 3;

// Peaks within a pixel of each other at one scale are refined once. Only
// the same scale: a neighbouring scale that scores a little better at
// coarse level can be the wrong one, and refinement moves the scale only a
// few per cent a level.
bool same_peak(const Candidate& a, const Candidate& c) {
    const double same_scale = 1.0 + 1e-9;
    const double ratio = a.scale > c.scale ? a.scale / c.scale : c.scale / a.scale;
    const double unit = std::ldexp(1.0, std::max(a.level, c.level));
    return ratio < same_scale && std::fabs(a.cx - c.cx) <= unit && std::fabs(a.cy - c.cy) <= unit;
}

// Candidates that met at the same placement and size.
bool same_placement(const Candidate& u, const Candidate& c) {
    return u.level == c.level && u.x == c.x && u.y == c.y && u.width == c.width && u.height == c.height;
}

void drop_failed(std::vector<Candidate>& beam) {
    beam.erase(std::remove_if(beam.begin(), beam.end(), [](const Candidate& c) { return c.score < 0.0f; }), beam.end());
}

}  // namespace

bool placed_before(const Placed& fa, const Placed& fb) {
    const ScaledMatch& a = fa.match;
    const ScaledMatch& b = fb.match;
    if (a.score != b.score) return a.score > b.score;
    if (fa.straight != fb.straight) return fa.straight;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.scale < b.scale;
}

std::vector<Placed> CorrelationSearch::run() {
    const GrayImage& needle = needles_.needle();
    const auto range = searchable_scales(needle.width, needle.height, haystack_.width, haystack_.height,
                                         search_.min_scale, search_.max_scale);
    if (!range) return {};
    std::vector<Candidate> coarse = coarse_pass(pyramid_, needles_, search_, *range);
    if (search_.focus) {
        const PixelRect& f = *search_.focus;
        coarse.erase(std::remove_if(coarse.begin(), coarse.end(),
                                    [&](const Candidate& c) {
                                        const int64_t unit = int64_t{1} << c.level;
                                        const int64_t x0 = (c.x - 1) * unit, y0 = (c.y - 1) * unit;
                                        const int64_t x1 = (c.x + static_cast<int64_t>(c.width) + 1) * unit;
                                        const int64_t y1 = (c.y + static_cast<int64_t>(c.height) + 1) * unit;
                                        return x1 <= static_cast<int64_t>(f.x) ||
                                               x0 >= static_cast<int64_t>(f.x + f.width) ||
                                               y1 <= static_cast<int64_t>(f.y) ||
                                               y0 >= static_cast<int64_t>(f.y + f.height);
                                    }),
                     coarse.end());
        if (record_)
            for (const Candidate& c : coarse) record_->peaks.push_back({edges_, c.grid_scale, c.score});
    }
    SeedBars seeds;
    const bool bars = record_ && !search_.focus;
    std::vector<Candidate> beam = seed_beam(bars ? coarse : std::move(coarse), bars ? &seeds : nullptr);
    if (bars) record_bars(coarse, beam, seeds);
    // A seed is a local maximum: its neighbours count too.
    if (log_)
        for (const Candidate& c : beam) log_->add(c.level, c.x - 1, c.y - 1, c.width + 2, c.height + 2);
    descend(beam);
    settle(beam);
    polish(beam);
    return final_scores(beam);
}

size_t CorrelationSearch::beam_floor() const { return std::max(kBeamFloor, 2 * search_.max_results + kBeamSpare); }

// The candidates that go down the pyramid. Every coarse scale's best few
// peaks go on whatever the other scales score: at a coarse level a small
// needle's exact copy can score below many blurred peaks of other scales
// (the reduction's grid cuts the copy at another phase), and would be
// ranked out. The rest by score.
std::vector<Candidate> CorrelationSearch::seed_beam(std::vector<Candidate> coarse, SeedBars* bars) const {
    std::sort(coarse.begin(), coarse.end(), better);
    std::vector<Candidate> beam;
    // Peaks can only be the same peak at the same scale: each is compared
    // with the beam's peaks of its own scale.
    std::map<double, std::vector<size_t>> at_scale;
    auto add = [&](const Candidate& c) {
        std::vector<size_t>& same_scale = at_scale[c.scale];
        if (std::any_of(same_scale.begin(), same_scale.end(), [&](size_t i) { return same_peak(beam[i], c); }))
            return false;
        same_scale.push_back(beam.size());
        beam.push_back(c);
        return true;
    };
    std::vector<bool> taken(coarse.size(), false);
    std::map<double, size_t> per_grid_scale;
    for (size_t i = 0; i < coarse.size(); ++i) {
        size_t& n = per_grid_scale[coarse[i].grid_scale];
        if (n < kReservedPerScale && add(coarse[i])) {
            ++n;
            taken[i] = true;
            // Sorted best first: the last one reserved is the lowest.
            if (bars && n == kReservedPerScale) bars->reserved[coarse[i].grid_scale] = coarse[i].score;
        }
    }
    const size_t cap = std::max(kCandidates, 2 * beam_floor()) + beam.size();
    size_t i = 0;
    for (; i < coarse.size() && beam.size() < cap; ++i)
        if (!taken[i] && add(coarse[i]) && bars) bars->cap = coarse[i].score;
    if (bars)
        for (; i < coarse.size() && !bars->capped; ++i) bars->capped = !taken[i];
    return beam;
}

// Per coarse map, the least score a new peak needs to change the seeds:
// to be seeded itself, or to push out of the map's best the lowest of them
// where that one was seeded (and past all of them where it was not).
void CorrelationSearch::record_bars(const std::vector<Candidate>& coarse, const std::vector<Candidate>& beam,
                                    const SeedBars& seeds) const {
    constexpr float kAny = -std::numeric_limits<float>::infinity();
    struct Map {
        size_t count = 0;
        const Candidate* lowest = nullptr;
    };
    std::map<double, Map> maps;
    for (const Candidate& c : coarse) {
        Map& m = maps[c.grid_scale];
        ++m.count;
        if (!m.lowest || better(*m.lowest, c)) m.lowest = &c;
    }
    const size_t kept = peaks_per_scale(search_);
    for (const auto& [grid_scale, m] : maps) {
        float seeded = kAny;
        if (const auto r = seeds.reserved.find(grid_scale); r != seeds.reserved.end() && seeds.capped)
            seeded = std::min(r->second, seeds.cap);
        float bar = seeded;
        if (m.count >= kept) {
            const Candidate& low = *m.lowest;
            const bool low_seeded = std::any_of(beam.begin(), beam.end(), [&](const Candidate& b) {
                return b.grid_scale == low.grid_scale && b.level == low.level && b.x == low.x && b.y == low.y;
            });
            bar = low_seeded ? low.score : std::max(low.score, seeded);
        }
        record_->bars.push_back({edges_, grid_scale, bar});
    }
}

// Down the pyramid a level at a time; after each level the better half goes
// on.
void CorrelationSearch::descend(std::vector<Candidate>& beam) {
    ThreadPool& pool = ThreadPool::instance();
    // Make every level the candidates will visit before the workers read them.
    int top = 0;
    for (const Candidate& c : beam) top = std::max(top, c.level);
    for (int k = 1; k <= top; ++k) (void)pyramid_.level(k);
    const size_t floor = beam_floor();
    while (std::any_of(beam.begin(), beam.end(), [](const Candidate& c) { return c.level > 0; })) {
        pool.parallel_for(0, beam.size(), 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) refiner_.step_down(beam[i]);
        });
        drop_failed(beam);
        std::sort(beam.begin(), beam.end(), better);
        // Candidates that met at the same placement and size go on as one
        // (the first, the best).
        std::vector<Candidate> unique;
        unique.reserve(beam.size());
        std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> at_place;
        for (const Candidate& c : beam) {
            std::vector<size_t>& here = at_place[{c.x, c.y}];
            if (std::none_of(here.begin(), here.end(), [&](size_t i) { return same_placement(unique[i], c); })) {
                here.push_back(unique.size());
                unique.push_back(c);
            }
        }
        const size_t keep = std::max(floor, (unique.size() + 1) / 2);
        beam.clear();
        std::map<double, size_t> per_grid_scale;
        for (size_t i = 0; i < unique.size(); ++i) {
            size_t& n = per_grid_scale[unique[i].grid_scale];
            if (i < keep || n < kKeptPerScale) beam.push_back(unique[i]);
            ++n;
        }
    }
}

// Candidates whose coarse map was the full-resolution one try the sizes
// between the grid's scales.
void CorrelationSearch::settle(std::vector<Candidate>& beam) {
    ThreadPool::instance().parallel_for(0, beam.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) refiner_.settle(beam[i]);
    });
    drop_failed(beam);
}

// The best few, searched again wider at full resolution (Refiner::polish).
void CorrelationSearch::polish(std::vector<Candidate>& beam) {
    std::sort(beam.begin(), beam.end(), better);
    const size_t count = std::min(beam.size(), search_.max_results + kPolished);
    ThreadPool::instance().parallel_for(0, count, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) refiner_.polish(beam[i]);
    });
    drop_failed(beam);
}

// Final scores in double precision (each a large needle's whole window,
// on the pool).
std::vector<Placed> CorrelationSearch::final_scores(const std::vector<Candidate>& beam) {
    std::vector<Placed> scored(beam.size());
    ThreadPool::instance().parallel_for(0, beam.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const Candidate& c = beam[i];
            scored[i] = place(static_cast<uint64_t>(c.x), static_cast<uint64_t>(c.y), c.width, c.height);
        }
    });
    std::vector<Placed> finals;
    finals.reserve(beam.size());
    for (const Placed& p : scored)
        if (p.match.score >= search_.confidence) finals.push_back(p);
    std::sort(finals.begin(), finals.end(), placed_before);
    return finals;
}

Placed CorrelationSearch::place(uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    const GrayImage& needle = needles_.needle();
    Placed p;
    p.match.x = x;
    p.match.y = y;
    p.match.width = width;
    p.match.height = height;
    p.match.scale = std::sqrt(static_cast<double>(width) * static_cast<double>(height) /
                              (static_cast<double>(needle.width) * static_cast<double>(needle.height)));
    const PreparedNeedle& sized = needles_.sized(width, height);
    if (log_) log_->add(0, static_cast<int64_t>(x), static_cast<int64_t>(y), width, height);
    float r = 0.0f;
    if (sized.usable && x + width <= haystack_.width && y + height <= haystack_.height)
        r = window_correlation(haystack_, sized.pixels.data(), width, height, x, y);
    p.match.score = folded_score(r, search_.allow_inverted) * needles_.shrink_weight(width, height);
    p.straight = !search_.allow_inverted || r > 0.0f;
    return p;
}

}  // namespace rc::vision
