#include "vision/scaled/refine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/thread_pool.h"
#include "vision/scaled/ncc_kernels.h"
#include "vision/scaled/scales.h"

namespace rc::vision {

namespace {

// Positions searched around a candidate on each side, at each level, and
// on the first step down from a coarse peak.
constexpr int64_t kRadius = 2;
constexpr int64_t kFirstRadius = 4;
// The step to full resolution tries more sizes (below), each placed by its
// own centre with a pixel around it ...
constexpr int64_t kFinalRadius = 1;
// ... and from there moving up to this many pixels towards a better place:
// an element anchored at a corner or an edge, not at its centre, sits up to
// half the difference in size away.
constexpr int kClimbSteps = 3;
// Needle sizes tried on each side of a candidate's own at each level (in
// pixels of its longer side), at the step to full resolution, and the share
// of the longer side that half a coarse grid step can move it.
constexpr int kSizes = 1;
constexpr int kFinalSizes = 3;
constexpr double kLargeSide = 64.0;
constexpr double kGridReach = 0.09;
// A candidate whose coarse map was at full resolution already sits within
// this many pixels of its best place at its own size.
constexpr int64_t kSettleRadius = 1;
// The search's best are searched again this many pixels around their place
// and over this share of their longer side in size.
constexpr int64_t kPolishRadius = 3;
constexpr double kPolishReach = 0.02;
// A candidate's other sizes go on the pool where they cost at least this
// many multiply-adds in all: a level with fewer candidates than threads is
// otherwise as slow as its dearest candidate. (Where every thread is busy
// with candidates of its own, the loop costs its caller a few claims.)
constexpr double kSpreadWork = 1e6;

// The scores of the placements (left ... right, top ... bottom) at a level,
// handed to `visit` row by row, left to right. `area` holds the sums of a
// rectangle of the image whose corner is at (area_left, area_top) and that
// holds the whole block: each window's sums are four reads of it.
template <class Visit>
void block_scores(const FloatImage& image, const PreparedNeedle& needle, int64_t left, int64_t right, int64_t top,
                  int64_t bottom, bool inverted, const AreaSums& area, int64_t area_left, int64_t area_top,
                  Visit&& visit) {
    const NccKernels& k = ncc_kernels();
    const size_t w = needle.width, h = needle.height;
    const size_t cols = static_cast<size_t>(right - left + 1);
    const size_t placement_rows = static_cast<size_t>(bottom - top + 1);
    const float* corner = image.pixels.data() + static_cast<uint64_t>(top) * image.width + static_cast<uint64_t>(left);
    // The cross sums of the whole block at once: its placements' sums are
    // independent, and the kernel works on several at a time.
    thread_local std::vector<float> cross;
    cross.resize(cols * placement_rows);
    k.correlate_grid(corner, image.width, needle.pixels.data(), w, h, cols, placement_rows, cross.data());
    const double n = static_cast<double>(w * h);
    for (size_t j = 0; j < placement_rows; ++j) {
        const int64_t y = top + static_cast<int64_t>(j);
        for (size_t dx = 0; dx < cols; ++dx) {
            const int64_t x = left + static_cast<int64_t>(dx);
            double s1 = 0.0, s2 = 0.0;
            area.window(static_cast<uint64_t>(x - area_left), static_cast<uint64_t>(y - area_top), w, h, s1, s2);
            visit(x, y, correlation_score(cross[j * cols + dx], s1, s2, n, needle.ss, inverted));
        }
    }
}

}  // namespace

void Refiner::step_down(Candidate& c) {
    if (c.level == 0) return;
    // A coarse peak can sit a coarse pixel or two off: fine detail the
    // reduction blurred or aliased (a repeated pattern) moves it. The first
    // step down searches wider, in place and in size (the coarse grid's
    // scales lie 19 % apart); the step to full resolution tries more sizes.
    const int next = c.level - 1;
    const double longer =
        static_cast<double>(std::max(needle_.width, needle_.height)) * c.scale / std::ldexp(1.0, next);
    // At full resolution a large needle needs fewer sizes: one pixel is a
    // smaller step of its scale.
    int sizes = next == 0 ? (longer > kLargeSide ? kFinalSizes - 1 : kFinalSizes) : kSizes;
    if (c.from_coarse) sizes = std::max(sizes, static_cast<int>(std::ceil(kGridReach * longer)));
    const int64_t radius = c.from_coarse ? kFirstRadius : next == 0 ? kFinalRadius : kRadius;
    refine(c, next, radius, sizes, next == 0);
    c.from_coarse = false;
}

void Refiner::settle(Candidate& c) {
    if (!c.from_coarse) return;
    const double longer = static_cast<double>(std::max(needle_.width, needle_.height)) * c.scale;
    const int sizes = std::max(kFinalSizes, static_cast<int>(std::ceil(kGridReach * longer)));
    refine(c, 0, kSettleRadius, sizes, true);
    c.from_coarse = false;
}

void Refiner::polish(Candidate& c) {
    const double longer = static_cast<double>(std::max(needle_.width, needle_.height)) * c.scale;
    const int sizes = std::max(kFinalSizes, static_cast<int>(std::ceil(kPolishReach * longer)));
    refine(c, 0, kPolishRadius, sizes, false);
}

// Moves the candidate to `level`: first the positions within `radius` of
// its centre at its own size, then every needle size within `sizes`
// pixels of that on the longer side (a score can fall sharply one pixel
// off the right size, so the sizes are tried in turn, not climbed) and
// its coarse grid scale when asked, each within a pixel of the place
// found, and at full resolution climbing from there. A wrong size barely
// moves the best place of the box's centre; its corners it moves.
void Refiner::refine(Candidate& c, int level, int64_t radius, int sizes, bool with_grid_scale) {
    const double unit = std::ldexp(1.0, level);
    const double pixel = unit / static_cast<double>(std::max(needle_.width, needle_.height));
    const bool fine_here = fine_ && level == 0;
    double best_scale = c.scale;
    Trial best;
    std::vector<std::pair<uint64_t, uint64_t>> tried;
    Candidate start = c;
    // The needle's own size too at full resolution, where the candidate is
    // within a grid step of it: a copy at the same scale is the commonest
    // case, and its own coarse candidate can have been cut from the beam by
    // blurred peaks of a neighbouring scale that then refine onto the same
    // place a pixel or two too large.
    const bool own_size = level == 0 && search_.min_scale <= 1.0 && 1.0 <= search_.max_scale && c.scale < kScaleStep &&
                          c.scale > 1.0 / kScaleStep;
    double largest = c.scale + sizes * pixel;
    if (with_grid_scale) largest = std::max(largest, c.grid_scale);
    if (own_size) largest = std::max(largest, 1.0);
    thread_local Neighbourhood near;
    make_neighbourhood(c, level, radius, largest, near);
    auto sized = [&](double scale) {
        return std::pair<uint64_t, uint64_t>{level_side(needle_.width, scale, level),
                                             level_side(needle_.height, scale, level)};
    };
    tried.push_back(sized(c.scale));
    best = at_scale(start, c.scale, level, radius, false, near);
    if (best.score >= 0.0f) {
        start.cx = best.cx(unit);
        start.cy = best.cy(unit);
    }
    // The other sizes, each once, in the order they are judged.
    std::vector<double> others;
    auto consider = [&](double scale) {
        const std::pair<uint64_t, uint64_t> size = sized(scale);
        if (std::find(tried.begin(), tried.end(), size) != tried.end()) return;
        tried.push_back(size);
        others.push_back(scale);
    };
    if (fine_here) {
        // Every size within `sizes` pixels of the longer side: one
        // scale from each stretch of scales over which neither rounded
        // side changes, nearest first. Steps of a pixel of the longer
        // side alone can skip a size: the shorter side rounds up or
        // down at other scales, and the true size can be the one pair
        // that such steps never give.
        for (double s : scales_between(c.scale - sizes * pixel, c.scale + sizes * pixel, c.scale)) consider(s);
    } else {
        for (int k = 1; k <= sizes; ++k) {
            consider(c.scale - k * pixel);
            consider(c.scale + k * pixel);
        }
    }
    if (with_grid_scale) consider(c.grid_scale);
    if (own_size) consider(1.0);
    // Each within a pixel of the first one's place; at full resolution a
    // score can fall sharply a pixel off, and they climb from there.
    const int64_t r = std::min<int64_t>(radius, 1);
    std::vector<Trial> trials(others.size());
    auto judge = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) trials[i] = at_scale(start, others[i], level, r, fine_here, near);
    };
    double work = 0.0;
    for (const auto& [w, h] : tried)
        work += static_cast<double>(w * h) * static_cast<double>((2 * r + 1) * (2 * r + 1));
    if (others.size() > 1 && work >= kSpreadWork)
        ThreadPool::instance().parallel_for(0, others.size(), 1, [&](size_t b, size_t e) { judge(b, e); });
    else
        judge(0, others.size());
    for (size_t i = 0; i < others.size(); ++i) {
        if (trials[i].score > best.score) {
            best = trials[i];
            best_scale = others[i];
        }
    }
    if (best.score < 0.0f) {
        c.score = -1.0f;  // nothing fits any more: drop it
        return;
    }
    c.scale = best_scale;
    c.level = level;
    c.x = best.x;
    c.y = best.y;
    c.width = best.width;
    c.height = best.height;
    c.score = best.score;
    c.cx = best.cx(unit);
    c.cy = best.cy(unit);
}

// The needle made for a scale at a level, or null where it does not fit
// or is flat.
const PreparedNeedle* Refiner::needle_at(double scale, int level) {
    if (scale < search_.min_scale || scale > search_.max_scale) return nullptr;
    const PreparedNeedle& nd =
        needles_.sized(level_side(needle_.width, scale, level), level_side(needle_.height, scale, level));
    if (!nd.usable || nd.width > pyramid_.width(level) || nd.height > pyramid_.height(level)) return nullptr;
    if (level == 0 && !keeps_enough(needle_.width, needle_.height, nd.width, nd.height)) return nullptr;
    return &nd;
}

// The positions within `radius` of a box centred at (cx, cy) (level-0
// pixels), clipped to the level.
Refiner::Window Refiner::window_around(const PreparedNeedle& nd, int level, double cx, double cy,
                                       int64_t radius) const {
    const double unit = std::ldexp(1.0, level);
    const int64_t x0 = std::llround(cx / unit - static_cast<double>(nd.width) / 2.0);
    const int64_t y0 = std::llround(cy / unit - static_cast<double>(nd.height) / 2.0);
    const int64_t max_x = static_cast<int64_t>(pyramid_.width(level) - nd.width);
    const int64_t max_y = static_cast<int64_t>(pyramid_.height(level) - nd.height);
    return Window{std::clamp<int64_t>(x0 - radius, 0, max_x), std::clamp<int64_t>(x0 + radius, 0, max_x),
                  std::clamp<int64_t>(y0 - radius, 0, max_y), std::clamp<int64_t>(y0 + radius, 0, max_y)};
}

// The candidate's neighbourhood at `level`: every place within `radius`
// and a climb of its centre, for needles up to `largest_scale`, clipped to
// the level.
void Refiner::make_neighbourhood(const Candidate& c, int level, int64_t radius, double largest_scale,
                                 Neighbourhood& near) const {
    const double unit = std::ldexp(1.0, level);
    const double half_w = static_cast<double>(level_side(needle_.width, largest_scale, level)) / 2.0;
    const double half_h = static_cast<double>(level_side(needle_.height, largest_scale, level)) / 2.0;
    const double margin = static_cast<double>(radius + kClimbSteps + 2);
    const int64_t W = static_cast<int64_t>(pyramid_.width(level)), H = static_cast<int64_t>(pyramid_.height(level));
    const int64_t left = std::clamp<int64_t>(std::llround(std::floor(c.cx / unit - half_w - margin)), 0, W);
    const int64_t right = std::clamp<int64_t>(std::llround(std::ceil(c.cx / unit + half_w + margin)), 0, W);
    const int64_t top = std::clamp<int64_t>(std::llround(std::floor(c.cy / unit - half_h - margin)), 0, H);
    const int64_t bottom = std::clamp<int64_t>(std::llround(std::ceil(c.cy / unit + half_h + margin)), 0, H);
    make_area(level, left, top, static_cast<uint64_t>(right - left), static_cast<uint64_t>(bottom - top), near);
}

// The neighbourhood that is the width x height rectangle at (left, top) of
// `level` (inside it).
void Refiner::make_area(int level, int64_t left, int64_t top, uint64_t width, uint64_t height,
                        Neighbourhood& near) const {
    near.left = left;
    near.top = top;
    near.width = width;
    near.height = height;
    if (width == 0 || height == 0) return;  // covers nothing
    if (log_) log_->add(level, left, top, width, height);
    if (level == 0) {
        pyramid_.patch_into(static_cast<uint64_t>(left), static_cast<uint64_t>(top), width, height, near.pixels);
        near.sums.make(near.pixels, 0, 0, width, height);
    } else {
        near.sums.make(pyramid_.level(level), static_cast<uint64_t>(left), static_cast<uint64_t>(top), width, height);
    }
}

// Scores the window's positions, shrinking weighed, into `t` where better.
void Refiner::score_window(const PreparedNeedle& nd, double scale, int level, const Window& w,
                           const Neighbourhood& near, Trial& t) {
    if (w.right < w.left || w.bottom < w.top) return;
    const float weight = needles_.shrink_weight_at(scale);
    auto keep = [&](int64_t x, int64_t y, float s) {
        s *= weight;
        if (s > t.score) t = Trial{s, x, y, nd.width, nd.height};
    };
    const uint64_t block_w = static_cast<uint64_t>(w.right - w.left) + nd.width;
    const uint64_t block_h = static_cast<uint64_t>(w.bottom - w.top) + nd.height;
    // A block that leaves the candidate's neighbourhood (a long climb) gets
    // one of its own.
    thread_local Neighbourhood own;
    const Neighbourhood* area = &near;
    if (!near.covers(w.left, w.top, block_w, block_h)) {
        make_area(level, w.left, w.top, block_w, block_h, own);
        area = &own;
    }
    if (level > 0) {
        block_scores(pyramid_.level(level), nd, w.left, w.right, w.top, w.bottom, search_.allow_inverted, area->sums,
                     area->left, area->top, keep);
    } else {
        // At full resolution the neighbourhood's own float pixels.
        block_scores(area->pixels, nd, w.left - area->left, w.right - area->left, w.top - area->top,
                     w.bottom - area->top, search_.allow_inverted, area->sums, 0, 0,
                     [&](int64_t x, int64_t y, float s) { keep(x + area->left, y + area->top, s); });
    }
}

// The best position within `radius` of the candidate's centre at one
// scale and level; score -1 where the needle does not fit or is flat.
// With `climb`, while the best lies on the window's edge the window
// moves to centre on it (a few steps at most; each scores only the
// positions it adds).
Refiner::Trial Refiner::at_scale(const Candidate& c, double scale, int level, int64_t radius, bool climb,
                                 const Neighbourhood& near) {
    Trial t;
    const PreparedNeedle* nd = needle_at(scale, level);
    if (!nd) return t;
    Window w = window_around(*nd, level, c.cx, c.cy, radius);
    score_window(*nd, scale, level, w, near, t);
    const double unit = std::ldexp(1.0, level);
    for (int step = 0; climb && step < kClimbSteps && t.score >= 0.0f; ++step) {
        if (t.x > w.left && t.x < w.right && t.y > w.top && t.y < w.bottom) break;
        const Window next = window_around(*nd, level, t.cx(unit), t.cy(unit), radius);
        const int64_t x = t.x, y = t.y;
        // What `next` adds to `w`: the columns beside it, then the rows
        // above and below it within its columns.
        score_window(*nd, scale, level, Window{next.left, std::min(next.right, w.left - 1), next.top, next.bottom},
                     near, t);
        score_window(*nd, scale, level, Window{std::max(next.left, w.right + 1), next.right, next.top, next.bottom},
                     near, t);
        const int64_t l = std::max(next.left, w.left), r = std::min(next.right, w.right);
        score_window(*nd, scale, level, Window{l, r, next.top, std::min(next.bottom, w.top - 1)}, near, t);
        score_window(*nd, scale, level, Window{l, r, std::max(next.top, w.bottom + 1), next.bottom}, near, t);
        w = next;
        if (t.x == x && t.y == y) break;
    }
    return t;
}

// A scale inside each stretch of (lo, hi) over which the needle's
// full-resolution size is one, the stretches nearest `from` first.
std::vector<double> Refiner::scales_between(double lo, double hi, double from) const {
    std::vector<double> cuts{lo, hi};
    for (const uint64_t side : {needle_.width, needle_.height}) {
        const double n = static_cast<double>(side);
        // A side rounds to m + 1 from the scale (m + 0.5) / n on.
        for (double m = std::ceil(n * lo - 0.5); m <= std::floor(n * hi - 0.5); m += 1.0) {
            const double cut = (m + 0.5) / n;
            if (cut > lo && cut < hi) cuts.push_back(cut);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<double> scales;
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        if (cuts[i + 1] > cuts[i]) scales.push_back((cuts[i] + cuts[i + 1]) / 2.0);
    std::stable_sort(scales.begin(), scales.end(),
                     [&](double a, double b) { return std::fabs(a - from) < std::fabs(b - from); });
    return scales;
}

}  // namespace rc::vision
