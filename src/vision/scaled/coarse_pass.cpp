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
// A map is searched in bands of at least this many rows, each band
// correlating its rows and the one above and below it (for the peaks'
// neighbours) and keeping its own best peaks.
constexpr size_t kMinBandRows = 16;
// Bands per runner over all the maps: enough that runners done early take
// over the rest.
constexpr size_t kBandsPerRunner = 16;
// Window sums of needles up to this wide are added column by column.
constexpr uint64_t kSummedWindow = 24;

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
    const FloatImage& image;       // the level
    const PreparedNeedle& needle;  // resampled for the scale at that level
    float shrink_weight;           // of the scale's full-resolution size
    bool allow_inverted;
    float floor;  // peaks scoring less are not kept
    size_t keep;  // the best this many peaks are
    double scale;
    int level;
};

uint64_t map_width(const CoarseMap& m) { return m.image.width - m.needle.width + 1; }
uint64_t map_height(const CoarseMap& m) { return m.image.height - m.needle.height + 1; }

// What a band of a map keeps between its rows: the scores of its rows and
// the two beside them, and the window sums under the needle.
struct BandScratch {
    std::vector<float> scores, cross;
    // Sums of each image column over the needle's height, from the band's
    // current row down, and the row's window sums.
    std::vector<double> column, column_squares, sums, squares;
};

// s1[x] = c1[x] + ... + c1[x + w - 1] for x < count, and s2 the same of c2.
// A narrow window's sums are added afresh at every x (each x independent of
// the last: vector work); a wide one's slid along, two adds an x.
void window_sums(const double* __restrict c1, const double* __restrict c2, uint64_t count, uint64_t w,
                 double* __restrict s1, double* __restrict s2) {
    if (w <= kSummedWindow) {
        for (uint64_t x = 0; x < count; ++x) {
            s1[x] = c1[x];
            s2[x] = c2[x];
        }
        for (uint64_t c = 1; c < w; ++c)
            for (uint64_t x = 0; x < count; ++x) {
                s1[x] += c1[x + c];
                s2[x] += c2[x + c];
            }
        return;
    }
    double a = 0.0, b = 0.0;
    for (uint64_t c = 0; c < w; ++c) {
        a += c1[c];
        b += c2[c];
    }
    s1[0] = a;
    s2[0] = b;
    for (uint64_t x = 1; x < count; ++x) {
        a += c1[x + w - 1] - c1[x - 1];
        b += c2[x + w - 1] - c2[x - 1];
        s1[x] = a;
        s2[x] = b;
    }
}

// Scores rows [first, last) of the map into scratch.scores, a row of
// map_width scores a row. Window sums come from the columns' sums over the
// needle's height, slid down a row at a time: the pixels are centred grey
// levels or their means over 2^k x 2^k blocks, so every sum of them and of
// their squares is exact in double, in any order.
void correlate_band(const CoarseMap& m, uint64_t first, uint64_t last, BandScratch& scratch) {
    const FloatImage& image = m.image;
    const PreparedNeedle& needle = m.needle;
    const uint64_t W = image.width, nw = needle.width, nh = needle.height, out_w = map_width(m);
    const NccKernels& kernels = ncc_kernels();
    scratch.scores.resize((last - first) * out_w);
    scratch.cross.resize(out_w);
    scratch.column.assign(W, 0.0);
    scratch.column_squares.assign(W, 0.0);
    scratch.sums.resize(out_w);
    scratch.squares.resize(out_w);
    double* __restrict c1 = scratch.column.data();
    double* __restrict c2 = scratch.column_squares.data();
    for (uint64_t r = 0; r < nh; ++r) {
        const float* __restrict row = image.pixels.data() + (first + r) * W;
        for (uint64_t x = 0; x < W; ++x) {
            const double v = row[x];
            c1[x] += v;
            c2[x] += v * v;
        }
    }
    NormaliseArgs args{};
    args.count = out_w;
    args.inv_n = 1.0 / static_cast<double>(nw * nh);
    args.floor_ss = static_cast<float>(contrast_floor(needle.ss));
    args.needle_ss = static_cast<float>(needle.ss);
    args.shrink_weight = m.shrink_weight;
    args.allow_inverted = m.allow_inverted;
    args.cross = scratch.cross.data();
    args.sums = scratch.sums.data();
    args.squares = scratch.squares.data();
    for (uint64_t y = first; y < last; ++y) {
        if (y > first) {
            const float* __restrict leaving = image.pixels.data() + (y - 1) * W;
            const float* __restrict entering = image.pixels.data() + (y + nh - 1) * W;
            for (uint64_t x = 0; x < W; ++x) {
                const double a = entering[x], b = leaving[x];
                c1[x] += a - b;
                c2[x] += a * a - b * b;
            }
        }
        window_sums(c1, c2, out_w, nw, scratch.sums.data(), scratch.squares.data());
        kernels.correlate_row(image.pixels.data() + y * W, W, needle.pixels.data(), nw, nh, out_w,
                              scratch.cross.data());
        kernels.normalise_row(args, scratch.scores.data() + (y - first) * out_w);
    }
}

bool by_score(const Candidate& a, const Candidate& b) { return better(a, b); }

// A band of a map: its rows [first, last), and the best peaks found there.
struct Band {
    size_t map;
    uint64_t first, last;
    std::vector<Candidate> found;
};

// The band's local maxima (at least every neighbour) scoring at least the
// map's floor, its best `keep` of them at least, into band.found. `scores`
// holds the map's rows [scored, ...) (the band's and its neighbours').
// Every band's bar is a valid bar for all of the map's: `keep` peaks of one
// band at or above it already beat anything below it; `shared_bar` is the
// highest so far, and spares the later bands most of their first rows.
void band_peaks(const CoarseMap& m, const float* scores, uint64_t scored, Band& band, std::atomic<float>& shared_bar) {
    const size_t keep = m.keep;
    const uint64_t nw = m.needle.width, nh = m.needle.height;
    const uint64_t out_w = map_width(m), out_h = map_height(m);
    std::vector<Candidate>& found = band.found;
    // Once the band holds `keep` peaks, a point below the weakest of them
    // cannot get in: most points end at this one comparison.
    float bar = m.floor;
    std::vector<uint8_t> flag(out_w + 8, 0);
    for (uint64_t y = band.first; y < band.last; ++y) {
        bar = std::max(bar, shared_bar.load(std::memory_order_relaxed));
        const float* row = scores + (y - scored) * out_w;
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
}

// Every map's best `keep` peaks, appended map by map. All the maps' bands
// go on the pool in one loop: most maps are small, and a loop's hand-off
// costs as much as a small map's work. Bands are cut to about equal work
// (a row costs its placements times the needle's pixels), and each scores
// its own rows and its neighbours, so no map is ever held whole.
std::vector<Candidate> search_maps(const std::vector<CoarseMap>& maps) {
    ThreadPool& pool = ThreadPool::instance();
    auto row_work = [](const CoarseMap& m) {
        return static_cast<double>(map_width(m)) * static_cast<double>(m.needle.width * m.needle.height);
    };
    double work = 0.0;
    for (const CoarseMap& m : maps) work += row_work(m) * static_cast<double>(map_height(m));
    const double per_band = work / static_cast<double>(kBandsPerRunner * (pool.worker_count() + 1));
    std::vector<Band> bands;
    for (size_t i = 0; i < maps.size(); ++i) {
        const uint64_t out_h = map_height(maps[i]);
        const uint64_t rows = std::max<uint64_t>(kMinBandRows, static_cast<uint64_t>(per_band / row_work(maps[i])));
        for (uint64_t y = 0; y < out_h; y += rows) bands.push_back(Band{i, y, std::min(out_h, y + rows), {}});
    }
    std::vector<std::atomic<float>> bars(maps.size());
    for (size_t i = 0; i < maps.size(); ++i) bars[i].store(maps[i].floor, std::memory_order_relaxed);
    pool.parallel_for(0, bands.size(), 1, [&](size_t b, size_t e) {
        thread_local BandScratch scratch;
        for (size_t k = b; k < e; ++k) {
            Band& band = bands[k];
            const CoarseMap& m = maps[band.map];
            const uint64_t scored = band.first > 0 ? band.first - 1 : 0;
            correlate_band(m, scored, std::min(map_height(m), band.last + 1), scratch);
            band_peaks(m, scratch.scores.data(), scored, band, bars[band.map]);
        }
    });
    std::vector<Candidate> coarse;
    for (size_t i = 0, k = 0; i < maps.size(); ++i) {
        std::vector<Candidate> all;
        for (; k < bands.size() && bands[k].map == i; ++k)
            all.insert(all.end(), bands[k].found.begin(), bands[k].found.end());
        if (all.size() > maps[i].keep) {
            std::nth_element(all.begin(), all.begin() + maps[i].keep, all.end(), by_score);
            all.resize(maps[i].keep);
        }
        coarse.insert(coarse.end(), all.begin(), all.end());
    }
    return coarse;
}

}  // namespace

size_t peaks_per_scale(const ScaledSearch& search) {
    return std::max(search.allow_inverted ? 2 * kPerScale : kPerScale, search.max_results + kPeakSpare);
}

std::vector<Candidate> coarse_pass(Pyramid& pyramid, SizedNeedles& needles, const ScaledSearch& search,
                                   std::pair<double, double> scales) {
    const uint64_t W = pyramid.width(0), H = pyramid.height(0);
    const uint64_t w = needles.needle().width, h = needles.needle().height;
    // The screen whose levels the maps are chosen for: this one, or the one
    // it is a part of.
    const uint64_t plan_w = search.maps_as_for ? search.maps_as_for->first : W;
    const uint64_t plan_h = search.maps_as_for ? search.maps_as_for->second : H;
    auto plan_width = [&](int k) { return plan_w >> k; };
    auto plan_height = [&](int k) { return plan_h >> k; };
    const float floor = std::max(0.0f, search.confidence - kCoarseSlack);
    const size_t per_scale = peaks_per_scale(search);
    std::vector<CoarseMap> maps;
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
            if (level_side(w, s, next) > plan_width(next) || level_side(h, s, next) > plan_height(next)) break;
            level = next;
        }
        // Where a finer map costs little (a small region, a large needle),
        // search it instead: the coarser the map, the more a fine or
        // repeated pattern blurs and moves the peaks.
        auto cost = [&](int k) {
            const double nw = static_cast<double>(level_side(w, s, k)), nh = static_cast<double>(level_side(h, s, k));
            return (static_cast<double>(plan_width(k)) - nw + 1) * (static_cast<double>(plan_height(k)) - nh + 1) * nw *
                   nh;
        };
        while (level > 0 && cost(level - 1) <= kCoarseBudget) --level;
        if (level_side(w, s, level) > pyramid.width(level) || level_side(h, s, level) > pyramid.height(level)) continue;
        // Neighbouring scales can give the same reduced needle: its map is
        // made once (refinement then finds the size between them).
        const std::tuple<int, uint64_t, uint64_t> key{level, level_side(w, s, level), level_side(h, s, level)};
        if (std::find(searched.begin(), searched.end(), key) != searched.end()) continue;
        searched.push_back(key);
        const PreparedNeedle& nd = needles.sized(level_side(w, s, level), level_side(h, s, level));
        if (!nd.usable) continue;
        maps.push_back(CoarseMap{pyramid.level(level), nd, needles.shrink_weight_at(s), search.allow_inverted, floor,
                                 per_scale, s, level});
    }
    return search_maps(maps);
}

}  // namespace rc::vision
