#include "vision/scaled/coarse_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "common/thread_pool.h"
#include "vision/scaled/correlation_rule.h"
#include "vision/scaled/ncc_kernels.h"
#include "vision/scaled/scales.h"

namespace rc::vision {

namespace {

// The coarse pass reduces the screen until the needle's shorter side would
// fall below this many pixels, and never beyond level kMaxLevel (1/32).
constexpr double kCoarseSide = 6.0;
constexpr double kMinCoarseSide = 3.0;
// ... but a finer level is searched whenever its map costs at most this many
// multiply-adds.
constexpr double kCoarseBudget = 8e6;
constexpr int kMaxLevel = 5;
// Local maxima kept per coarse scale, twice as many where inverted
// placements count (they about double a map's peaks), and always this many
// more than the results asked for.
constexpr size_t kPerScale = 48;
constexpr size_t kPeakSpare = 16;
// The peaks of a map are gathered in runs of rows of at least this many,
// each run keeping its own best.
constexpr size_t kMinPeakRowsPerTask = 16;

// Marks the points of a row that are at least `lowest`, above their left
// neighbour and at least their right one (flags 1, else 0). Written without
// branches over unaliased locals, so that the compiler vectorises it.
void flag_row_peaks(const float* __restrict row, uint64_t count, float lowest, uint8_t* __restrict flags) {
    if (count == 1) {
        flags[0] = static_cast<uint8_t>(row[0] >= lowest);
        return;
    }
    for (uint64_t x = 1; x + 1 < count; ++x) {
        const float v = row[x];
        flags[x] = static_cast<uint8_t>((v >= lowest) & (v > row[x - 1]) & (v >= row[x + 1]));
    }
    flags[0] = static_cast<uint8_t>((row[0] >= lowest) & (row[0] >= row[1]));
    flags[count - 1] = static_cast<uint8_t>((row[count - 1] >= lowest) & (row[count - 1] > row[count - 2]));
}

// One coarse map: a needle size searched over one pyramid level.
struct CoarseMap {
    const FloatImage& image;  // the level
    const Pyramid::Integral& integral;
    const PreparedNeedle& needle;  // resampled for the scale at that level
    float shrink_weight;           // of the scale's full-resolution size
    bool allow_inverted;
    float floor;  // peaks scoring less are not kept
    size_t keep;  // the best this many peaks are
    double scale;
    int level;
};

// The needle correlated with every placement of the level, into `scores`
// (reused between maps), a row of (level width - needle width + 1) scores a
// row of placements.
void correlation_map(const CoarseMap& m, std::vector<float>& scores) {
    const FloatImage& image = m.image;
    const Pyramid::Integral& integral = m.integral;
    const PreparedNeedle& needle = m.needle;
    const uint64_t W = image.width;
    const uint64_t nw = needle.width, nh = needle.height;
    const uint64_t out_w = W - nw + 1, out_h = image.height - nh + 1;
    scores.resize(out_w * out_h);
    ThreadPool& pool = ThreadPool::instance();
    const NccKernels& kernels = ncc_kernels();
    NormaliseArgs args{};
    args.width = nw;
    args.count = out_w;
    args.inv_n = 1.0 / static_cast<double>(nw * nh);
    args.floor_ss = static_cast<float>(contrast_floor(needle.ss));
    args.needle_ss = static_cast<float>(needle.ss);
    args.shrink_weight = m.shrink_weight;
    args.allow_inverted = m.allow_inverted;
    pool.parallel_for(0, out_h, pool.balanced_grain(out_h), [&](size_t b, size_t e) {
        std::vector<float> cross(out_w);
        NormaliseArgs row = args;
        row.cross = cross.data();
        for (size_t y = b; y < e; ++y) {
            kernels.correlate_row(image.pixels.data() + y * W, W, needle.pixels.data(), nw, nh, out_w, cross.data());
            row.sum_top = integral.sums.data() + y * integral.stride;
            row.sum_bottom = integral.sums.data() + (y + nh) * integral.stride;
            row.sq_top = integral.squares.data() + y * integral.stride;
            row.sq_bottom = integral.squares.data() + (y + nh) * integral.stride;
            kernels.normalise_row(row, scores.data() + y * out_w);
        }
    });
}

// The map's best `keep` local maxima (at least every neighbour) scoring at
// least its floor, appended to `out`. Each run of rows keeps its own best.
void best_peaks(const CoarseMap& m, const std::vector<float>& scores, std::vector<Candidate>& out) {
    const size_t keep = m.keep;
    const uint64_t nw = m.needle.width, nh = m.needle.height;
    const uint64_t out_w = m.image.width - nw + 1, out_h = m.image.height - nh + 1;
    ThreadPool& pool = ThreadPool::instance();
    std::vector<std::vector<Candidate>> runs;
    const size_t grain = std::max<size_t>(kMinPeakRowsPerTask, pool.balanced_grain(out_h));
    runs.resize((out_h + grain - 1) / grain);
    auto by_score = [](const Candidate& a, const Candidate& b) { return better(a, b); };
    // Every run's bar is a valid bar for all of them: `keep` peaks of one
    // run at or above it already beat anything below it. Sharing the
    // highest spares the later runs most of their first rows.
    std::atomic<float> shared_bar{m.floor};
    pool.parallel_for(0, out_h, grain, [&](size_t b, size_t e) {
        std::vector<Candidate>& found = runs[b / grain];
        // Once the run holds `keep` peaks, a point below the weakest of
        // them cannot get in: most points end at this one comparison.
        float bar = m.floor;
        std::vector<uint8_t> flag(out_w + 8, 0);
        for (size_t y = b; y < e; ++y) {
            bar = std::max(bar, shared_bar.load(std::memory_order_relaxed));
            const float* row = scores.data() + y * out_w;
            const float* above = y > 0 ? row - out_w : nullptr;
            const float* below = y + 1 < out_h ? row + out_w : nullptr;
            // A plateau or ridge of equal scores gives one peak, its first
            // point in reading order: a neighbour before it must be lower,
            // one after it at most equal. First along the row: the inner
            // points in a loop without branches, then the two ends.
            const float lowest = bar > 0.0f ? bar : std::numeric_limits<float>::min();
            uint8_t* f = flag.data();
            flag_row_peaks(row, out_w, lowest, f);
            for (uint64_t word = 0; word < out_w; word += 8) {
                uint64_t bits;
                std::memcpy(&bits, f + word, sizeof bits);
                if (bits == 0) continue;
                for (uint64_t x = word; x < std::min<uint64_t>(word + 8, out_w); ++x) {
                    if (!f[x]) continue;
                    const float s = row[x];
                    if (s < bar) continue;  // the bar rose within this row
                    bool peak = true;
                    const uint64_t x0 = x > 0 ? x - 1 : 0, x1 = std::min<uint64_t>(x + 1, out_w - 1);
                    for (uint64_t xx = x0; xx <= x1 && peak; ++xx) {
                        if (above != nullptr && !(above[xx] < s)) peak = false;
                        if (below != nullptr && below[xx] > s) peak = false;
                    }
                    if (!peak) continue;
                    Candidate c;
                    c.scale = c.grid_scale = m.scale;
                    c.level = m.level;
                    c.x = static_cast<int64_t>(x);
                    c.y = static_cast<int64_t>(y);
                    c.width = nw;
                    c.height = nh;
                    c.score = s;
                    c.cx = (static_cast<double>(x) + static_cast<double>(nw) / 2.0) * std::ldexp(1.0, m.level);
                    c.cy = (static_cast<double>(y) + static_cast<double>(nh) / 2.0) * std::ldexp(1.0, m.level);
                    found.push_back(c);
                    if (found.size() >= 2 * keep) {
                        std::nth_element(found.begin(), found.begin() + keep - 1, found.end(), by_score);
                        found.resize(keep);
                        bar = std::max(bar, found.back().score);
                        float seen = shared_bar.load(std::memory_order_relaxed);
                        while (seen < bar && !shared_bar.compare_exchange_weak(seen, bar, std::memory_order_relaxed)) {}
                    }
                }
            }
        }
    });
    std::vector<Candidate> all;
    for (auto& r : runs) all.insert(all.end(), r.begin(), r.end());
    if (all.size() > keep) {
        std::nth_element(all.begin(), all.begin() + keep, all.end(), by_score);
        all.resize(keep);
    }
    out.insert(out.end(), all.begin(), all.end());
}

}  // namespace

size_t peaks_per_scale(const ScaledSearch& search) {
    return std::max(search.allow_inverted ? 2 * kPerScale : kPerScale, search.max_results + kPeakSpare);
}

std::vector<Candidate> coarse_pass(Pyramid& pyramid, SizedNeedles& needles, const ScaledSearch& search,
                                   std::pair<double, double> scales) {
    const uint64_t W = pyramid.width(0), H = pyramid.height(0);
    const uint64_t w = needles.needle().width, h = needles.needle().height;
    const float floor = std::max(0.0f, search.confidence - kCoarseSlack);
    const size_t per_scale = peaks_per_scale(search);
    std::vector<Candidate> coarse;
    std::vector<float> scores;
    std::vector<std::tuple<int, uint64_t, uint64_t>> searched;
    for (double s : scale_grid(scales.first, scales.second)) {
        const double sw = static_cast<double>(w) * s, sh = static_cast<double>(h) * s;
        const uint64_t fw = scaled_side(w, s), fh = scaled_side(h, s);
        if (!keeps_enough(w, h, fw, fh) || fw > W || fh > H) continue;
        int level = 0;
        while (level < kMaxLevel) {
            const int next = level + 1;
            // Small needles still leave full resolution: a full-resolution
            // map costs four times a halved one, and their refinement is cheap.
            const double side = std::min(sw, sh) / std::ldexp(1.0, next);
            if (side < kCoarseSide && !(next == 1 && side >= kMinCoarseSide)) break;
            if (level_side(w, s, next) > pyramid.width(next) || level_side(h, s, next) > pyramid.height(next)) break;
            level = next;
        }
        // Where a finer map costs little (a small region, a large needle),
        // search it instead: the coarser the map, the more a fine or
        // repeated pattern blurs and moves the peaks.
        auto cost = [&](int k) {
            const double nw = static_cast<double>(level_side(w, s, k)), nh = static_cast<double>(level_side(h, s, k));
            return (static_cast<double>(pyramid.width(k)) - nw + 1) *
                   (static_cast<double>(pyramid.height(k)) - nh + 1) * nw * nh;
        };
        while (level > 0 && cost(level - 1) <= kCoarseBudget) --level;
        // Neighbouring scales can give the same reduced needle: its map is
        // made once (refinement then finds the size between them).
        const std::tuple<int, uint64_t, uint64_t> key{level, level_side(w, s, level), level_side(h, s, level)};
        if (std::find(searched.begin(), searched.end(), key) != searched.end()) continue;
        searched.push_back(key);
        const PreparedNeedle& nd = needles.sized(level_side(w, s, level), level_side(h, s, level));
        if (!nd.usable) continue;
        const CoarseMap map{pyramid.level(level),
                            pyramid.integral(level),
                            nd,
                            needles.shrink_weight_at(s),
                            search.allow_inverted,
                            floor,
                            per_scale,
                            s,
                            level};
        correlation_map(map, scores);
        best_peaks(map, scores, coarse);
    }
    return coarse;
}

}  // namespace rc::vision
