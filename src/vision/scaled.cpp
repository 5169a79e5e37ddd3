#include "vision/scaled.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "common/thread_pool.h"
#include "vision/ncc_kernels.h"
#include "vision/search.h"
#include "vision/verify.h"

namespace rc::vision {

namespace {


// The coarse grid's step: 4 scales an octave.
const double kScaleStep = std::exp2(1.0 / 4.0);
// The coarse pass reduces the screen until the needle's shorter side would
// fall below this many pixels, and never beyond level kMaxLevel (1/32).
constexpr double kCoarseSide = 6.0;
constexpr double kMinCoarseSide = 3.0;
// ... but a finer level is searched whenever its map costs at most this many
// multiply-adds.
constexpr double kCoarseBudget = 8e6;
constexpr int kMaxLevel = 5;
// Local maxima kept per coarse scale, and candidates refined in all.
constexpr size_t kPerScale = 48;
constexpr size_t kCandidates = 256;
// ... and of each coarse scale's, this many at least.
constexpr size_t kReservedPerScale = 8;
// Candidates kept after each level at least: the better half goes on.
constexpr size_t kBeamFloor = 16;
// Positions searched around a candidate on each side, at each level.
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
// A window whose grey levels spread less than this fraction of the needle's
// (standard deviations) scores 0: a flat area, or one with only a faint
// gradient or noise, correlates with anything once normalised.
constexpr double kMinContrast = 0.2;
// The edge search (find_scaled) runs when no grey placement scores this
// much, and its correlation counts this much less than a grey one: an edge
// map matches more look-alikes than the grey levels do.
constexpr float kEdgeTrigger = 0.9f;
constexpr float kEdgePenalty = 0.05f;
// The exact matcher's similarity (1 - mean absolute difference / 255) that
// makes a placement at scale 1 a copy of the needle.
constexpr float kExactSimilarity = 0.995f;

// The taps of one axis of `in` pixels resampled to `out`: output i reads
// input pixels index[first[i] .. first[i + 1]) with their weights.
struct AxisTaps {
    std::vector<uint32_t> first;
    std::vector<uint32_t> index;
    std::vector<double> weight;
};

AxisTaps axis_taps(uint64_t in, uint64_t out) {
    AxisTaps taps;
    taps.first.reserve(out + 1);
    const double f = static_cast<double>(in) / static_cast<double>(out);
    for (uint64_t i = 0; i < out; ++i) {
        taps.first.push_back(static_cast<uint32_t>(taps.index.size()));
        if (out <= in) {
            const double a = static_cast<double>(i) * f;
            const double b = static_cast<double>(i + 1) * f;
            const uint64_t first = static_cast<uint64_t>(std::floor(a));
            const uint64_t last = std::min<uint64_t>(in, static_cast<uint64_t>(std::ceil(b)));
            for (uint64_t j = first; j < last; ++j) {
                const double covered =
                    std::min(b, static_cast<double>(j + 1)) - std::max(a, static_cast<double>(j));
                if (covered > 0) {
                    taps.index.push_back(static_cast<uint32_t>(j));
                    taps.weight.push_back(covered / f);
                }
            }
        } else {
            double u = (static_cast<double>(i) + 0.5) * f - 0.5;
            u = std::clamp(u, 0.0, static_cast<double>(in - 1));
            const uint64_t j0 = static_cast<uint64_t>(std::floor(u));
            const uint64_t j1 = std::min(j0 + 1, in - 1);
            const double t = u - static_cast<double>(j0);
            taps.index.push_back(static_cast<uint32_t>(j0));
            taps.weight.push_back(1.0 - t);
            if (t > 0) {
                taps.index.push_back(static_cast<uint32_t>(j1));
                taps.weight.push_back(t);
            }
        }
    }
    taps.first.push_back(static_cast<uint32_t>(taps.index.size()));
    return taps;
}

// The correlation of one placement from its sums: cross = sum of needle'
// times window (needle' the zero-mean needle), s1 and s2 the window's sum
// and sum of squares, n its pixel count, needle_ss the sum of needle'^2.
//
// The window's sums are exact (see coarse_scale); cross carries float
// rounding, so for a window nearly flat next to the needle a ratio could
// pass 1. As in the usual normalised matching: a little past 1 is 1, far
// past it is rounding noise over no contrast and scores 0. Signed: -1 is
// the needle inverted.
float signed_correlation(double cross, double s1, double s2, double n, double needle_ss) {
    const double window_ss = s2 - s1 * s1 / n;
    if (!(window_ss > kMinContrast * kMinContrast * needle_ss)) return 0.0f;
    double r = cross / std::sqrt(window_ss * needle_ss);
    if (r > 1.0) r = r < 1.125 ? 1.0 : 0.0;
    if (r < -1.0) r = r > -1.125 ? -1.0 : 0.0;
    return static_cast<float>(r);
}

// The score of a signed correlation: its absolute value where inverted
// placements count, else the correlation with anti-correlation as 0.
float fold(float r, bool allow_inverted) { return allow_inverted ? std::fabs(r) : std::max(r, 0.0f); }

float correlation_score(double cross, double s1, double s2, double n, double needle_ss, bool allow_inverted) {
    return fold(signed_correlation(cross, s1, s2, n, needle_ss), allow_inverted);
}

// A needle resampled for one scale and pyramid level, made zero-mean.
struct PreparedNeedle {
    std::vector<float> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
    double ss = 0.0;  // sum of squares of the zero-mean pixels
    bool usable = false;
};

uint64_t level_side(uint64_t side, double scale, int level) {
    const double v = std::nearbyint(static_cast<double>(side) * scale / std::ldexp(1.0, level));
    if (!(v < 0x1p62)) return uint64_t{1} << 62;  // larger than any screen: never fits
    return v < 1.0 ? 1 : static_cast<uint64_t>(v);
}

// The needle resampled to width x height: what a scale and level need of
// it depends on that size alone.
PreparedNeedle prepare(const GrayImage& needle, uint64_t width, uint64_t height) {
    PreparedNeedle p;
    p.width = width;
    p.height = height;
    FloatImage r = resample(needle, p.width, p.height);
    double sum = 0.0;
    for (float v : r.pixels) sum += v;
    const double mean = sum / static_cast<double>(r.pixels.size());
    p.pixels.resize(r.pixels.size());
    for (size_t i = 0; i < r.pixels.size(); ++i) {
        p.pixels[i] = static_cast<float>(r.pixels[i] - mean);
        p.ss += static_cast<double>(p.pixels[i]) * p.pixels[i];
    }
    // Below a thousandth of a grey level's spread per pixel the needle is flat.
    p.usable = p.ss > 1e-6 * static_cast<double>(p.pixels.size());
    return p;
}

// The variance of the needle's grey levels.
double pixel_variance(const GrayImage& needle) {
    double sum = 0.0, squares = 0.0;
    const size_t n = needle.width * needle.height;
    for (size_t i = 0; i < n; ++i) {
        const double v = needle.pixels[i];
        sum += v;
        squares += v * v;
    }
    const double count = static_cast<double>(n);
    return squares / count - (sum / count) * (sum / count);
}

// Shrinking a needle loses its detail finer than the screen's pixels at that
// scale; a needle that loses most of it turns into a smooth blob, which
// correlates with any smooth patch of the screen. So below the needle's own
// size the correlation is multiplied by the share of the needle's contrast
// that survives: the square root of its variance at that size (`sized`,
// smaller than the needle) over its variance at full size, at most 1. At
// full size and above the factor is 1 (Refiner::weight).
float shrink_weight(const PreparedNeedle& sized, double full_variance) {
    if (!(full_variance > 0.0)) return 0.0f;
    const double shrunk = sized.ss / static_cast<double>(sized.width * sized.height);
    return static_cast<float>(std::min(1.0, std::sqrt(std::max(0.0, shrunk) / full_variance)));
}

struct Candidate {
    double scale = 1.0;
    double grid_scale = 1.0;  // the coarse scale it came from
    int level = 0;
    int64_t x = 0, y = 0;  // at its level
    uint64_t width = 0, height = 0;  // the needle's size at its level
    float score = 0.0f;
    double cx = 0.0, cy = 0.0;  // the box's centre in full-resolution pixels
    bool from_coarse = true;  // not yet moved from its coarse peak
};

bool better(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.cy != b.cy) return a.cy < b.cy;
    if (a.cx != b.cx) return a.cx < b.cx;
    return a.scale < b.scale;
}

// Each output pixel the mean of a 2 x 2 block of `pixels` (width x height,
// grey levels or floats), plus `shift`; an odd last row or column is dropped.
template <class Pixel>
FloatImage halve_pixels(const Pixel* pixels, uint64_t width, uint64_t height, float shift) {
    FloatImage out;
    out.width = width / 2;
    out.height = height / 2;
    out.pixels.resize(out.width * out.height);
    auto rows = [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
            const Pixel* a = pixels + 2 * y * width;
            const Pixel* c = a + width;
            float* dst = out.pixels.data() + y * out.width;
            for (uint64_t x = 0; x < out.width; ++x) {
                const float sum = (static_cast<float>(a[2 * x]) + static_cast<float>(a[2 * x + 1])) +
                                  (static_cast<float>(c[2 * x]) + static_cast<float>(c[2 * x + 1]));
                dst[x] = sum * 0.25f + shift;
            }
        }
    };
    if (out.width * out.height >= 65536)
        ThreadPool::instance().parallel_for(0, out.height, 16, [&](size_t b, size_t e) { rows(b, e); });
    else
        rows(0, out.height);
    return out;
}

class Pyramid {
  public:
    // Level 0 is the grey image itself, made a float image only if a coarse
    // map is searched at full resolution (refinement there reads patches);
    // level 1 comes straight from the grey levels.
    explicit Pyramid(const GrayImage& grey) : grey_(grey), levels_(1) {}

    // Level k, made (and the levels above it) on first use. Call from one
    // thread at a time.
    const FloatImage& level(int k) {
        if (k == 0) {
            if (levels_[0].pixels.empty() && grey_.width * grey_.height != 0) levels_[0] = patch(0, 0, grey_.width, grey_.height);
            return levels_[0];
        }
        if (levels_.size() < 2) levels_.push_back(halve_grey());
        while (static_cast<int>(levels_.size()) <= k) levels_.push_back(halve(levels_.back()));
        return levels_[static_cast<size_t>(k)];
    }
    uint64_t width(int k) const { return grey_.width >> k; }
    uint64_t height(int k) const { return grey_.height >> k; }

    // The centred float pixels of a rectangle of level 0.
    FloatImage patch(uint64_t left, uint64_t top, uint64_t width, uint64_t height) const {
        FloatImage out;
        out.width = width;
        out.height = height;
        out.pixels.resize(width * height);
        auto rows = [&](size_t b, size_t e) {
            for (size_t y = b; y < e; ++y) {
                const uint8_t* src = grey_.pixels.data() + (top + y) * grey_.width + left;
                float* dst = out.pixels.data() + y * width;
                for (uint64_t x = 0; x < width; ++x) dst[x] = static_cast<float>(src[x]) - 128.0f;
            }
        };
        if (width * height >= 262144) ThreadPool::instance().parallel_for(0, height, 64, [&](size_t b, size_t e) { rows(b, e); });
        else rows(0, height);
        return out;
    }

    // Sums of the pixels and of their squares above and left of each point
    // of level k, (width + 1) x (height + 1), made on first use. A level's
    // values are multiples of 4^-k below 128 in magnitude and their squares
    // multiples of 16^-k, so every sum, and every window sum taken from
    // them, is exact in a double's 53 bits at any screen size.
    struct Integral {
        std::vector<double> sums, squares;
        size_t stride = 0;
    };
    const Integral& integral(int k) {
        while (static_cast<int>(integrals_.size()) <= k) integrals_.emplace_back();
        Integral& ii = integrals_[static_cast<size_t>(k)];
        if (ii.stride != 0) return ii;
        const FloatImage& image = level(k);
        const size_t W = image.width, H = image.height;
        ii.stride = W + 1;
        ii.sums.assign(ii.stride * (H + 1), 0.0);
        ii.squares.assign(ii.stride * (H + 1), 0.0);
        // Running sums along each row (rows in parallel), then down each
        // column (blocks of columns in parallel, each row a vector add).
        ThreadPool& pool = ThreadPool::instance();
        pool.parallel_for(0, H, 16, [&](size_t b, size_t e) {
            for (size_t y = b; y < e; ++y) {
                const float* row = image.pixels.data() + y * W;
                double* out = ii.sums.data() + (y + 1) * ii.stride;
                double* out_sq = ii.squares.data() + (y + 1) * ii.stride;
                double run = 0.0, run_sq = 0.0;
                for (size_t x = 0; x < W; ++x) {
                    run += row[x];
                    run_sq += static_cast<double>(row[x]) * row[x];
                    out[x + 1] = run;
                    out_sq[x + 1] = run_sq;
                }
            }
        });
        pool.parallel_for(0, ii.stride, 256, [&](size_t b, size_t e) {
            for (size_t y = 1; y <= H; ++y) {
                double* out = ii.sums.data() + y * ii.stride;
                double* out_sq = ii.squares.data() + y * ii.stride;
                const double* above = out - ii.stride;
                const double* above_sq = out_sq - ii.stride;
                for (size_t x = b; x < e; ++x) {
                    out[x] += above[x];
                    out_sq[x] += above_sq[x];
                }
            }
        });
        return ii;
    }

  private:
    // halve() of level 0, from the grey levels: ((a + b) + (c + d)) / 4 - 128
    // equals the same of the centred values, exactly in float.
    FloatImage halve_grey() const { return halve_pixels(grey_.pixels.data(), grey_.width, grey_.height, -128.0f); }

    const GrayImage& grey_;
    std::vector<FloatImage> levels_;
    std::vector<Integral> integrals_;
};

// The scores of the placements (left ... right, top ... bottom) at a level,
// handed to `visit` row by row, left to right. The window sums come from
// the sums of each image row's stretch under the needle, made once for the
// whole block.
template <class Visit>
void block_scores(const FloatImage& image, const PreparedNeedle& needle, int64_t left, int64_t right, int64_t top,
                  int64_t bottom, bool inverted, Visit&& visit) {
    const NccKernels& k = ncc_kernels();
    const size_t w = needle.width, h = needle.height;
    const size_t cols = static_cast<size_t>(right - left + 1);
    const size_t rows = static_cast<size_t>(bottom - top) + h;
    std::vector<double> sums(rows * cols), squares(rows * cols);
    for (size_t i = 0; i < rows; ++i) {
        const float* row = image.pixels.data() + (static_cast<uint64_t>(top) + i) * image.width +
                           static_cast<uint64_t>(left);
        double s1 = 0.0, s2 = 0.0;
        for (size_t c = 0; c < w; ++c) {
            s1 += row[c];
            s2 += static_cast<double>(row[c]) * row[c];
        }
        for (size_t dx = 0; dx < cols; ++dx) {
            if (dx > 0) {
                s1 += static_cast<double>(row[dx + w - 1]) - row[dx - 1];
                s2 += static_cast<double>(row[dx + w - 1]) * row[dx + w - 1] - static_cast<double>(row[dx - 1]) * row[dx - 1];
            }
            sums[i * cols + dx] = s1;
            squares[i * cols + dx] = s2;
        }
    }
    const double n = static_cast<double>(w * h);
    float cross[kFewPlacements];
    for (int64_t y = top; y <= bottom; ++y) {
        const size_t i0 = static_cast<size_t>(y - top);
        for (size_t first = 0; first < cols; first += kFewPlacements) {
            const size_t count = std::min(kFewPlacements, cols - first);
            const float* corner = image.pixels.data() + static_cast<uint64_t>(y) * image.width +
                                  static_cast<uint64_t>(left) + first;
            k.correlate_few(corner, image.width, needle.pixels.data(), w, h, count, cross);
            for (size_t d = 0; d < count; ++d) {
                const size_t dx = first + d;
                double s1 = 0.0, s2 = 0.0;
                for (size_t r = 0; r < h; ++r) {
                    s1 += sums[(i0 + r) * cols + dx];
                    s2 += squares[(i0 + r) * cols + dx];
                }
                visit(left + static_cast<int64_t>(dx), y, correlation_score(cross[d], s1, s2, n, needle.ss, inverted));
            }
        }
    }
}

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

// One coarse scale: the needle correlated with every placement of the
// level, and its best local maxima scoring at least `floor`.
void coarse_scale(const FloatImage& image, const Pyramid::Integral& integral, const PreparedNeedle& needle,
                  float penalty, bool inverted, float floor, size_t keep, std::vector<float>& map,
                  std::vector<Candidate>& out, double scale, int level) {
    const uint64_t W = image.width;
    const uint64_t nw = needle.width, nh = needle.height;
    const uint64_t out_w = W - nw + 1, out_h = image.height - nh + 1;
    map.resize(out_w * out_h);
    ThreadPool& pool = ThreadPool::instance();
    const NccKernels& kernels = ncc_kernels();
    NormaliseArgs args{};
    args.width = nw;
    args.count = out_w;
    args.inv_n = 1.0 / static_cast<double>(nw * nh);
    args.floor_ss = static_cast<float>(kMinContrast * kMinContrast * needle.ss);
    args.needle_ss = static_cast<float>(needle.ss);
    args.penalty = penalty;
    args.allow_inverted = inverted;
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
            kernels.normalise_row(row, map.data() + y * out_w);
        }
    });
    // Local maxima (at least every neighbour), the best `keep` of each run.
    std::vector<std::vector<Candidate>> runs;
    const size_t grain = std::max<size_t>(16, pool.balanced_grain(out_h));
    runs.resize((out_h + grain - 1) / grain);
    auto by_score = [](const Candidate& a, const Candidate& b) { return better(a, b); };
    // Every run's bar is a valid bar for all of them: `keep` peaks of one
    // run at or above it already beat anything below it. Sharing the
    // highest spares the later runs most of their first rows.
    std::atomic<float> shared_bar{floor};
    pool.parallel_for(0, out_h, grain, [&](size_t b, size_t e) {
        std::vector<Candidate>& found = runs[b / grain];
        // Once the run holds `keep` peaks, a point below the weakest of
        // them cannot get in: most points end at this one comparison.
        float bar = floor;
        std::vector<uint8_t> flag(out_w + 8, 0);
        for (size_t y = b; y < e; ++y) {
            bar = std::max(bar, shared_bar.load(std::memory_order_relaxed));
            const float* row = map.data() + y * out_w;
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
                    c.scale = c.grid_scale = scale;
                    c.level = level;
                    c.x = static_cast<int64_t>(x);
                    c.y = static_cast<int64_t>(y);
                    c.width = nw;
                    c.height = nh;
                    c.score = s;
                    c.cx = (static_cast<double>(x) + static_cast<double>(nw) / 2.0) * std::ldexp(1.0, level);
                    c.cy = (static_cast<double>(y) + static_cast<double>(nh) / 2.0) * std::ldexp(1.0, level);
                    found.push_back(c);
                    if (found.size() >= 2 * keep) {
                        std::nth_element(found.begin(), found.begin() + keep - 1, found.end(), by_score);
                        found.resize(keep);
                        bar = std::max(bar, found.back().score);
                        float seen = shared_bar.load(std::memory_order_relaxed);
                        while (seen < bar && !shared_bar.compare_exchange_weak(seen, bar, std::memory_order_relaxed)) {
                        }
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

struct Refiner {
    Refiner(Pyramid& p, const GrayImage& n, const ScaledSearch& s, bool f) : pyramid(p), needle(n), search(s), fine(f) {}

    Pyramid& pyramid;
    const GrayImage& needle;
    const ScaledSearch& search;
    // At full resolution, every pair of sides within reach and each size's
    // best place within a few pixels (below); otherwise steps of the longer
    // side, each size within a pixel of the first one's place.
    const bool fine;
    const double full_variance = pixel_variance(needle);
    std::mutex mutex;
    // Candidates at nearby scales share needle sizes: each size is resampled once.
    std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<const PreparedNeedle>> needles;

    const PreparedNeedle& sized(uint64_t width, uint64_t height) {
        const std::pair<uint64_t, uint64_t> size{width, height};
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = needles.find(size);
            if (it != needles.end()) return *it->second;
        }
        auto made = std::make_unique<const PreparedNeedle>(prepare(needle, width, height));
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, inserted] = needles.emplace(size, std::move(made));
        return *it->second;
    }

    // The shrink weight of the full-resolution size of a scale (that size's
    // needle is made once, and serves the refinement at full resolution).
    float penalty(double scale) { return weight(scaled_side(needle.width, scale), scaled_side(needle.height, scale)); }
    float weight(uint64_t width, uint64_t height) {
        if (width * height >= needle.width * needle.height) return 1.0f;  // no resampling needed to know
        return shrink_weight(sized(width, height), full_variance);
    }
    struct Trial {
        float score = -1.0f;
        int64_t x = 0, y = 0;
        uint64_t width = 0, height = 0;

        // The box's centre in full-resolution pixels, the trial made at a
        // level whose pixel is `unit` of them.
        double cx(double unit) const { return (static_cast<double>(x) + static_cast<double>(width) / 2.0) * unit; }
        double cy(double unit) const { return (static_cast<double>(y) + static_cast<double>(height) / 2.0) * unit; }
    };

    // Positions [left, right] x [top, bottom] of a needle's top-left corner
    // at one level, inclusive.
    struct Window {
        int64_t left = 0, right = -1, top = 0, bottom = -1;
    };

    // The needle made for a scale at a level, or null where it does not fit
    // or is flat.
    const PreparedNeedle* fitting(double scale, int level) {
        if (scale < search.min_scale || scale > search.max_scale) return nullptr;
        const PreparedNeedle& nd =
            sized(level_side(needle.width, scale, level), level_side(needle.height, scale, level));
        if (!nd.usable || nd.width > pyramid.width(level) || nd.height > pyramid.height(level)) return nullptr;
        if (level == 0 && (nd.width < kMinScaledSide || nd.height < kMinScaledSide)) return nullptr;
        return &nd;
    }

    // The positions within `radius` of a box centred at (cx, cy) (level-0
    // pixels), clipped to the level.
    Window around(const PreparedNeedle& nd, int level, double cx, double cy, int64_t radius) {
        const double unit = std::ldexp(1.0, level);
        const int64_t x0 = std::llround(cx / unit - static_cast<double>(nd.width) / 2.0);
        const int64_t y0 = std::llround(cy / unit - static_cast<double>(nd.height) / 2.0);
        const int64_t max_x = static_cast<int64_t>(pyramid.width(level) - nd.width);
        const int64_t max_y = static_cast<int64_t>(pyramid.height(level) - nd.height);
        return Window{std::clamp<int64_t>(x0 - radius, 0, max_x), std::clamp<int64_t>(x0 + radius, 0, max_x),
                      std::clamp<int64_t>(y0 - radius, 0, max_y), std::clamp<int64_t>(y0 + radius, 0, max_y)};
    }

    // Scores the window's positions, shrinking weighed, into `t` where better.
    void score(const PreparedNeedle& nd, double scale, int level, const Window& w, Trial& t) {
        if (w.right < w.left || w.bottom < w.top) return;
        const float p = penalty(scale);
        auto keep = [&](int64_t x, int64_t y, float s) {
            s *= p;
            if (s > t.score) t = Trial{s, x, y, nd.width, nd.height};
        };
        if (level > 0) {
            block_scores(pyramid.level(level), nd, w.left, w.right, w.top, w.bottom, search.allow_inverted, keep);
        } else {
            // At full resolution only the pixels under the block are made floats.
            const FloatImage part = pyramid.patch(static_cast<uint64_t>(w.left), static_cast<uint64_t>(w.top),
                                                  static_cast<uint64_t>(w.right - w.left) + nd.width,
                                                  static_cast<uint64_t>(w.bottom - w.top) + nd.height);
            block_scores(part, nd, 0, w.right - w.left, 0, w.bottom - w.top, search.allow_inverted,
                         [&](int64_t x, int64_t y, float s) { keep(x + w.left, y + w.top, s); });
        }
    }

    // The best position within `radius` of the candidate's centre at one
    // scale and level; score -1 where the needle does not fit or is flat.
    // With `climb`, while the best lies on the window's edge the window
    // moves to centre on it (a few steps at most; each scores only the
    // positions it adds).
    Trial at_scale(const Candidate& c, double scale, int level, int64_t radius, bool climb = false) {
        Trial t;
        const PreparedNeedle* nd = fitting(scale, level);
        if (!nd) return t;
        Window w = around(*nd, level, c.cx, c.cy, radius);
        score(*nd, scale, level, w, t);
        const double unit = std::ldexp(1.0, level);
        for (int step = 0; climb && step < kClimbSteps && t.score >= 0.0f; ++step) {
            if (t.x > w.left && t.x < w.right && t.y > w.top && t.y < w.bottom) break;
            const Window next = around(*nd, level, t.cx(unit), t.cy(unit), radius);
            const int64_t x = t.x, y = t.y;
            // What `next` adds to `w`: the columns beside it, then the rows
            // above and below it within its columns.
            score(*nd, scale, level, Window{next.left, std::min(next.right, w.left - 1), next.top, next.bottom}, t);
            score(*nd, scale, level, Window{std::max(next.left, w.right + 1), next.right, next.top, next.bottom}, t);
            const int64_t l = std::max(next.left, w.left), r = std::min(next.right, w.right);
            score(*nd, scale, level, Window{l, r, next.top, std::min(next.bottom, w.top - 1)}, t);
            score(*nd, scale, level, Window{l, r, std::max(next.top, w.bottom + 1), next.bottom}, t);
            w = next;
            if (t.x == x && t.y == y) break;
        }
        return t;
    }

    // A scale inside each stretch of (lo, hi) over which the needle's
    // full-resolution size is one, the stretches nearest `from` first.
    std::vector<double> scales_between(double lo, double hi, double from) const {
        std::vector<double> cuts{lo, hi};
        for (const uint64_t side : {needle.width, needle.height}) {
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

    // Moves the candidate to `level`: first the positions within `radius` of
    // its centre at its own size, then every needle size within `sizes`
    // pixels of that on the longer side (a score can fall sharply one pixel
    // off the right size, so the sizes are tried in turn, not climbed) and
    // its coarse grid scale when asked, each within a pixel of the place
    // found, and at full resolution climbing from there. A wrong size barely
    // moves the best place of the box's centre; its corners it moves.
    void refine(Candidate& c, int level, int64_t radius, int sizes, bool with_grid_scale) {
        const double unit = std::ldexp(1.0, level);
        const double pixel = unit / static_cast<double>(std::max(needle.width, needle.height));
        const bool fine_here = fine && level == 0;
        double best_scale = c.scale;
        Trial best;
        std::vector<std::pair<uint64_t, uint64_t>> tried;
        Candidate around = c;
        auto consider = [&](double scale) {
            const std::pair<uint64_t, uint64_t> size{level_side(needle.width, scale, level),
                                                     level_side(needle.height, scale, level)};
            if (std::find(tried.begin(), tried.end(), size) != tried.end()) return;
            const bool first = tried.empty();
            const int64_t r = first ? radius : std::min<int64_t>(radius, 1);
            tried.push_back(size);
            // At full resolution a score can fall sharply a pixel off: the
            // other sizes climb from where the first one's centre puts them.
            const Trial t = at_scale(around, scale, level, r, fine_here && !first);
            if (t.score > best.score) {
                best = t;
                best_scale = scale;
            }
        };
        consider(c.scale);
        if (best.score >= 0.0f) {
            around.cx = best.cx(unit);
            around.cy = best.cy(unit);
        }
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
        // At full resolution the needle's own size too, where the candidate
        // is within a grid step of it: a copy at the same scale is the
        // commonest case, and its own coarse candidate can have been cut
        // from the beam by blurred peaks of a neighbouring scale that then
        // refine onto the same place a pixel or two too large.
        if (level == 0 && search.min_scale <= 1.0 && 1.0 <= search.max_scale && c.scale < kScaleStep &&
            c.scale > 1.0 / kScaleStep)
            consider(1.0);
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
};

bool overlaps(const ScaledMatch& a, const ScaledMatch& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

FloatImage resample(const GrayImage& image, uint64_t width, uint64_t height) {
    FloatImage out;
    out.width = width;
    out.height = height;
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
    const uint64_t in_w = image.width, in_h = image.height;
    const AxisTaps tx = axis_taps(in_w, width);
    const AxisTaps ty = axis_taps(in_h, height);
    out.pixels.resize(width * height);
    // The horizontal taps at a fixed stride (missing ones weigh 0), so that
    // the pass over a row is one loop per tap slot.
    uint32_t slots = 0;
    for (uint64_t i = 0; i < width; ++i) slots = std::max(slots, tx.first[i + 1] - tx.first[i]);
    // Scratch reused by the thread's later calls: refinement resamples the
    // needle to many sizes.
    thread_local std::vector<double> rows, weights, line;
    thread_local std::vector<uint32_t> index;
    weights.assign(static_cast<size_t>(slots) * width, 0.0);
    index.assign(static_cast<size_t>(slots) * width, 0);
    for (uint64_t i = 0; i < width; ++i) {
        for (uint32_t t = tx.first[i], k = 0; t < tx.first[i + 1]; ++t, ++k) {
            weights[k * width + i] = tx.weight[t];
            index[k * width + i] = tx.index[t];
        }
    }
    // The vertical pass first: it runs over whole rows (vector work), and
    // where the needle shrinks it leaves fewer rows for the horizontal one.
    rows.resize(in_w);
    line.resize(width);
    for (uint64_t j = 0; j < height; ++j) {
        double* __restrict acc = rows.data();
        std::fill(rows.begin(), rows.end(), 0.0);
        for (uint32_t t = ty.first[j]; t < ty.first[j + 1]; ++t) {
            const double wt = ty.weight[t];
            const uint8_t* __restrict src = image.pixels.data() + ty.index[t] * in_w;
            for (uint64_t i = 0; i < in_w; ++i) acc[i] += wt * static_cast<double>(src[i]);
        }
        double* __restrict v = line.data();
        std::fill(line.begin(), line.end(), 0.0);
        for (uint32_t k = 0; k < slots; ++k) {
            const double* __restrict w = weights.data() + static_cast<size_t>(k) * width;
            const uint32_t* __restrict at = index.data() + static_cast<size_t>(k) * width;
            for (uint64_t i = 0; i < width; ++i) v[i] += w[i] * acc[at[i]];
        }
        float* dst = out.pixels.data() + j * width;
        for (uint64_t i = 0; i < width; ++i) dst[i] = static_cast<float>(v[i]);
    }
    return out;
}

FloatImage halve(const FloatImage& image) { return halve_pixels(image.pixels.data(), image.width, image.height, 0.0f); }

std::vector<double> scale_grid(double min_scale, double max_scale) {
    std::vector<double> grid;
    const double log_step = std::log(kScaleStep);
    const double first = std::ceil(std::log(min_scale) / log_step - 1e-9);
    const double last = std::floor(std::log(max_scale) / log_step + 1e-9);
    // More powers than a needle could ever use (sides of 3 to 2^32 pixels)
    // are not listed: the range is clipped to 2^-40 ... 2^40 first.
    const double bound = 40.0 / std::log2(kScaleStep);
    for (double i = std::max(first, -bound); i <= std::min(last, bound); i += 1.0) grid.push_back(std::pow(kScaleStep, i));
    if (grid.empty() || grid.front() / min_scale > 1.01) grid.insert(grid.begin(), min_scale);
    if (max_scale / grid.back() > 1.01) grid.push_back(max_scale);
    return grid;
}

uint64_t scaled_side(uint64_t side, double scale) { return level_side(side, scale, 0); }

std::optional<std::pair<double, double>> searchable_scales(uint64_t needle_width, uint64_t needle_height,
                                                           uint64_t width, uint64_t height, double min_scale,
                                                           double max_scale) {
    // Sides grow with the scale, so the scales that fit form one interval:
    // from where the shorter side rounds to kMinScaledSide up to where a
    // side would round past the region. Its ends are nudged inwards until
    // the rounding agrees.
    const double shorter = static_cast<double>(std::min(needle_width, needle_height));
    double lo = std::max(min_scale, (static_cast<double>(kMinScaledSide) - 0.5) / shorter);
    double hi = std::min({max_scale, (static_cast<double>(width) + 0.5) / static_cast<double>(needle_width),
                          (static_cast<double>(height) + 0.5) / static_cast<double>(needle_height)});
    auto fits = [&](double s) {
        const uint64_t w = scaled_side(needle_width, s), h = scaled_side(needle_height, s);
        return w >= kMinScaledSide && h >= kMinScaledSide && w <= width && h <= height;
    };
    for (int i = 0; i < 64 && lo <= hi && !fits(lo); ++i) lo = std::nextafter(lo, hi) * (1.0 + 1e-12);
    for (int i = 0; i < 64 && lo <= hi && !fits(hi); ++i) hi = std::nextafter(hi, lo) * (1.0 - 1e-12);
    if (!(lo <= hi) || !fits(lo) || !fits(hi)) return std::nullopt;
    return std::make_pair(lo, hi);
}

bool fits_at_some_scale(uint64_t needle_width, uint64_t needle_height, uint64_t width, uint64_t height,
                        double min_scale, double max_scale) {
    return searchable_scales(needle_width, needle_height, width, height, min_scale, max_scale).has_value();
}

bool is_flat(const GrayImage& needle) {
    const uint64_t n = needle.width * needle.height;
    for (uint64_t i = 1; i < n; ++i)
        if (needle.pixels[i] != needle.pixels[0]) return false;
    return true;
}

namespace {

// The signed correlation of a needle of width x height pixels (rows without
// gaps) with the haystack window at (x, y), all in double.
float window_correlation(const GrayImage& haystack, const float* needle, uint64_t width, uint64_t height, uint64_t x,
                         uint64_t y) {
    const uint64_t n = width * height;
    double mean = 0.0;
    for (uint64_t i = 0; i < n; ++i) mean += needle[i];
    mean /= static_cast<double>(n);
    double cross = 0.0, s1 = 0.0, s2 = 0.0, ss = 0.0;
    for (uint64_t r = 0; r < height; ++r) {
        const uint8_t* row = haystack.pixels.data() + (y + r) * haystack.width + x;
        const float* nd = needle + r * width;
        for (uint64_t c = 0; c < width; ++c) {
            const double d = nd[c] - mean;
            const double v = static_cast<double>(row[c]) - 128.0;
            cross += d * v;
            ss += d * d;
            s1 += v;
            s2 += v * v;
        }
    }
    if (!(ss > 1e-6 * static_cast<double>(n))) return 0.0f;
    return signed_correlation(cross, s1, s2, static_cast<double>(n), ss);
}

float window_score(const GrayImage& haystack, const float* needle, uint64_t width, uint64_t height, uint64_t x,
                   uint64_t y, bool allow_inverted) {
    return fold(window_correlation(haystack, needle, width, height, x, y), allow_inverted);
}

}  // namespace

float placement_score(const GrayImage& haystack, const FloatImage& resampled, uint64_t x, uint64_t y,
                      bool allow_inverted) {
    return window_score(haystack, resampled.pixels.data(), resampled.width, resampled.height, x, y, allow_inverted);
}

namespace {

// A placement the search reports, and whether it correlates straight (not
// inverted). Where a straight and an inverted placement score alike (an
// exact copy and an inverted look-alike both 1.0), the straight one ranks
// first.
struct Placed {
    ScaledMatch match;
    bool straight = true;
};

bool placed_before(const Placed& fa, const Placed& fb) {
    const ScaledMatch& a = fa.match;
    const ScaledMatch& b = fb.match;
    if (a.score != b.score) return a.score > b.score;
    if (fa.straight != fb.straight) return fa.straight;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.scale < b.scale;
}

// One correlation search of a needle over a haystack at every scale of the
// range: the pyramid, the needle's resampled sizes, and the scores of other
// placements from them. The images must outlive it.
class CorrelationSearch {
  public:
    CorrelationSearch(const GrayImage& haystack, const GrayImage& needle, const ScaledSearch& search, bool fine = true)
        : haystack_(haystack),
          needle_(needle),
          search_(search),
          pyramid_(haystack),
          refiner_(pyramid_, needle, search_, fine) {}

    // Every refined placement scoring at least the confidence, best first;
    // placements may overlap.
    std::vector<Placed> run();

    // The needle resampled to width x height at (x, y), scored as run()
    // scores its own placements (in double precision, shrinking weighed),
    // with its scale and whether it correlates straight.
    Placed place(uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
        Placed p;
        p.match.x = x;
        p.match.y = y;
        p.match.width = width;
        p.match.height = height;
        p.match.scale = std::sqrt(static_cast<double>(width) * static_cast<double>(height) /
                                  (static_cast<double>(needle_.width) * static_cast<double>(needle_.height)));
        const PreparedNeedle& sized = refiner_.sized(width, height);
        float r = 0.0f;
        if (sized.usable && x + width <= haystack_.width && y + height <= haystack_.height)
            r = window_correlation(haystack_, sized.pixels.data(), width, height, x, y);
        p.match.score = fold(r, search_.allow_inverted) * refiner_.weight(width, height);
        p.straight = !search_.allow_inverted || r > 0.0f;
        return p;
    }
    Placed place(const ScaledMatch& m) { return place(m.x, m.y, m.width, m.height); }

    const PreparedNeedle& sized(uint64_t width, uint64_t height) { return refiner_.sized(width, height); }

  private:
    const GrayImage& haystack_;
    const GrayImage& needle_;
    const ScaledSearch search_;
    Pyramid pyramid_;
    Refiner refiner_;
};

}  // namespace

std::vector<Placed> CorrelationSearch::run() {
    const uint64_t W = haystack_.width, H = haystack_.height;
    const uint64_t w = needle_.width, h = needle_.height;
    const ScaledSearch& search = search_;
    Pyramid& pyramid = pyramid_;
    Refiner& refiner = refiner_;
    const float floor = std::max(0.0f, search.confidence - 0.5f);
    std::vector<Candidate> coarse;
    std::vector<float> map;
    const auto range = searchable_scales(w, h, W, H, search.min_scale, search.max_scale);
    if (!range) return {};
    // Inverted placements about double the peaks of a map.
    const size_t per_scale = std::max(search.allow_inverted ? 2 * kPerScale : kPerScale, search.max_results + 16);
    std::vector<std::tuple<int, uint64_t, uint64_t>> searched;
    for (double s : scale_grid(range->first, range->second)) {
        const double sw = static_cast<double>(w) * s, sh = static_cast<double>(h) * s;
        const uint64_t fw = scaled_side(w, s), fh = scaled_side(h, s);
        if (fw < kMinScaledSide || fh < kMinScaledSide || fw > W || fh > H) continue;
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
            return (static_cast<double>(pyramid.width(k)) - nw + 1) * (static_cast<double>(pyramid.height(k)) - nh + 1) *
                   nw * nh;
        };
        while (level > 0 && cost(level - 1) <= kCoarseBudget) --level;
        // Neighbouring scales can give the same reduced needle: its map is
        // made once (refinement then finds the size between them).
        const std::tuple<int, uint64_t, uint64_t> key{level, level_side(w, s, level), level_side(h, s, level)};
        if (std::find(searched.begin(), searched.end(), key) != searched.end()) continue;
        searched.push_back(key);
        const PreparedNeedle& nd = refiner.sized(level_side(w, s, level), level_side(h, s, level));
        if (!nd.usable) continue;
        const float penalty = refiner.penalty(s);
        coarse_scale(pyramid.level(level), pyramid.integral(level), nd, penalty, search.allow_inverted, floor,
                     per_scale, map, coarse, s, level);
    }
    map = std::vector<float>();

    // Peaks within a pixel of each other at one scale are refined once.
    std::sort(coarse.begin(), coarse.end(), better);
    const size_t beam_floor = std::max(kBeamFloor, 2 * search.max_results + 4);
    std::vector<Candidate> candidates;
    // Only the same scale: a neighbouring scale that scores a little better
    // at coarse level can be the wrong one, and refinement moves the scale
    // only a few per cent a level.
    const double same_scale = 1.0 + 1e-9;
    auto add = [&](const Candidate& c) {
        for (const Candidate& a : candidates) {
            const double ratio = a.scale > c.scale ? a.scale / c.scale : c.scale / a.scale;
            const double unit = std::ldexp(1.0, std::max(a.level, c.level));
            if (ratio < same_scale && std::fabs(a.cx - c.cx) <= unit && std::fabs(a.cy - c.cy) <= unit) return false;
        }
        candidates.push_back(c);
        return true;
    };
    // Every coarse scale's best few peaks go on whatever the other scales
    // score: at a coarse level a small needle's exact copy can score below
    // many blurred peaks of other scales (the reduction's grid cuts the copy
    // at another phase), and would be ranked out. The rest by score.
    std::vector<bool> taken(coarse.size(), false);
    std::map<double, size_t> per_grid_scale;
    for (size_t i = 0; i < coarse.size(); ++i) {
        size_t& n = per_grid_scale[coarse[i].grid_scale];
        if (n < kReservedPerScale && add(coarse[i])) {
            ++n;
            taken[i] = true;
        }
    }
    const size_t cap = std::max(kCandidates, 2 * beam_floor) + candidates.size();
    for (size_t i = 0; i < coarse.size() && candidates.size() < cap; ++i)
        if (!taken[i]) add(coarse[i]);
    coarse = std::vector<Candidate>();

    ThreadPool& pool = ThreadPool::instance();
    // Make every level the candidates will visit before the workers read them.
    int top = 0;
    for (const Candidate& c : candidates) top = std::max(top, c.level);
    for (int k = 1; k <= top; ++k) (void)pyramid.level(k);

    auto drop_failed = [&] {
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [](const Candidate& c) { return c.score < 0.0f; }),
                         candidates.end());
    };
    // Down the pyramid a level at a time; after each level the better half goes on.
    while (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.level > 0; })) {
        pool.parallel_for(0, candidates.size(), 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                Candidate& c = candidates[i];
                if (c.level == 0) continue;
                // A coarse peak can sit a coarse pixel or two off: fine
                // detail the reduction blurred or aliased (a repeated
                // pattern) moves it. The first step down searches wider,
                // in place and in size (the coarse grid's scales lie 19 %
                // apart); the step to full resolution tries more sizes.
                const int next = c.level - 1;
                const double longer = static_cast<double>(std::max(w, h)) * c.scale / std::ldexp(1.0, next);
                // At full resolution a large needle needs fewer sizes: one
                // pixel is a smaller step of its scale.
                int sizes = next == 0 ? (longer > kLargeSide ? kFinalSizes - 1 : kFinalSizes) : kSizes;
                if (c.from_coarse) sizes = std::max(sizes, static_cast<int>(std::ceil(kGridReach * longer)));
                const int64_t radius = c.from_coarse ? kFirstRadius : next == 0 ? kFinalRadius : kRadius;
                refiner.refine(c, next, radius, sizes, next == 0);
                c.from_coarse = false;
            }
        });
        drop_failed();
        std::sort(candidates.begin(), candidates.end(), better);
        // Candidates that met at the same placement and size go on as one.
        {
            std::vector<Candidate> unique;
            unique.reserve(candidates.size());
            for (const Candidate& c : candidates) {
                if (std::none_of(unique.begin(), unique.end(), [&](const Candidate& u) {
                        return u.level == c.level && u.x == c.x && u.y == c.y && u.width == c.width &&
                               u.height == c.height;
                    }))
                    unique.push_back(c);
            }
            candidates = std::move(unique);
        }
        const size_t keep = std::max(beam_floor, (candidates.size() + 1) / 2);
        if (candidates.size() > keep) candidates.resize(keep);
    }
    // Candidates whose coarse map was the full-resolution one have their
    // place; they still try the sizes between the coarse grid's scales.
    pool.parallel_for(0, candidates.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            Candidate& c = candidates[i];
            if (!c.from_coarse) continue;
            const double longer = static_cast<double>(std::max(w, h)) * c.scale;
            const int sizes = std::max(kFinalSizes, static_cast<int>(std::ceil(kGridReach * longer)));
            refiner.refine(c, 0, 1, sizes, true);
            c.from_coarse = false;
        }
    });
    drop_failed();

    // Final scores in double precision.
    std::vector<Placed> finals;
    finals.reserve(candidates.size());
    for (const Candidate& c : candidates) {
        const Placed p = place(static_cast<uint64_t>(c.x), static_cast<uint64_t>(c.y), c.width, c.height);
        if (p.match.score >= search.confidence) finals.push_back(p);
    }
    std::sort(finals.begin(), finals.end(), placed_before);
    return finals;
}

GrayImage edge_strength(const GrayImage& image) {
    GrayImage out;
    const uint64_t W = image.width, H = image.height;
    out.width = W;
    out.height = H;
    out.pixels.resize(W * H);
    if (W == 0 || H == 0) return out;
    const uint8_t* src = image.pixels.data();
    auto rows = [&](size_t b, size_t e) {
        for (size_t y = b; y < e; ++y) {
            const uint8_t* up = src + (y > 0 ? y - 1 : 0) * W;
            const uint8_t* mid = src + y * W;
            const uint8_t* down = src + (y + 1 < H ? y + 1 : y) * W;
            uint8_t* dst = out.pixels.data() + y * W;
            for (uint64_t x = 0; x < W; ++x) {
                const uint64_t l = x > 0 ? x - 1 : 0, r = x + 1 < W ? x + 1 : x;
                const int gx = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
                const int gy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
                const double magnitude = std::sqrt(static_cast<double>(gx * gx + gy * gy)) / 4.0;
                dst[x] = static_cast<uint8_t>(std::min(255.0, std::nearbyint(magnitude)));
            }
        }
    };
    if (W * H >= 262144) ThreadPool::instance().parallel_for(0, H, 32, [&](size_t b, size_t e) { rows(b, e); });
    else rows(0, H);
    return out;
}

std::vector<ScaledMatch> find_scaled(const GrayImage& haystack, const GrayImage& needle, const ScaledSearch& search) {
    const uint64_t W = haystack.width, H = haystack.height;
    const uint64_t w = needle.width, h = needle.height;
    if (W == 0 || H == 0 || w == 0 || h == 0 || search.max_results == 0) return {};
    if (haystack.pixels.size() < W * H || needle.pixels.size() < w * h) return {};

    CorrelationSearch grey(haystack, needle, search);
    std::vector<Placed> finals = grey.run();

    // Copies at the needle's own size, pixel for pixel or nearly, from the
    // exact matcher (a few milliseconds a screen): on a busy screen the
    // pyramid's beam can lose one among many near scales and look-alikes.
    if (search.min_scale <= 1.0 && 1.0 <= search.max_scale && w <= W && h <= H) {
        const size_t count = std::min<size_t>(256, search.max_results + kVerifiedCandidates);
        for (const Match& m : find_all_matches(haystack, needle, kExactSimilarity, count)) {
            const Placed p = grey.place(m.x, m.y, w, h);
            if (p.match.score >= search.confidence) finals.push_back(p);
        }
        std::sort(finals.begin(), finals.end(), placed_before);
    }

    // A theme change can invert some parts of an element and not others
    // (dark text on a light button turning light on a dark one, its icon
    // unchanged), and then no sign of the grey correlation fits the whole
    // box. The strength of edges, whichever way they step, survives that:
    // where inverted placements count and no grey placement is close, the
    // edge images are searched too. Each placement then scores the better
    // of its grey correlation and its edge correlation less kEdgePenalty.
    const bool edges_can_pass = search.confidence <= 1.0f - kEdgePenalty;
    if (search.allow_inverted && edges_can_pass && (finals.empty() || finals.front().match.score < kEdgeTrigger)) {
        const GrayImage edge_needle = edge_strength(needle);
        if (!is_flat(edge_needle)) {
            const GrayImage edge_haystack = edge_strength(haystack);
            ScaledSearch plain = search;
            plain.allow_inverted = false;
            plain.verify = false;
            plain.confidence = search.confidence + kEdgePenalty;
            // Coarser refinement there: an edge score counts less than a grey
            // one anyway, and edge images, all thin peaks, would make the
            // fine one climb at nearly every size.
            CorrelationSearch edges(edge_haystack, edge_needle, plain, false);
            std::vector<Placed> found = edges.run();
            for (Placed& p : finals)
                p.match.score = std::max(p.match.score, edges.place(p.match).match.score - kEdgePenalty);
            for (Placed& p : found) {
                const Placed g = grey.place(p.match);
                p.match.score = std::max(p.match.score - kEdgePenalty, g.match.score);
                p.straight = g.straight;
            }
            finals.insert(finals.end(), found.begin(), found.end());
            std::sort(finals.begin(), finals.end(), placed_before);
        }
    }

    // Best first, none overlapping one before it. The check looks at
    // max_results + kVerifiedCandidates - 1 of them, as the locator would
    // report them without it (a placement that fails still keeps its
    // neighbours out), and one more gives the last of those its margin.
    const size_t budget = search.verify ? search.max_results + kVerifiedCandidates - 1 : search.max_results;
    const size_t wanted = search.verify ? budget + 1 : budget;
    std::vector<ScaledMatch> seen;
    for (const Placed& f : finals) {
        if (seen.size() >= wanted) break;
        if (std::none_of(seen.begin(), seen.end(), [&](const ScaledMatch& a) { return overlaps(a, f.match); }))
            seen.push_back(f.match);
    }
    if (!search.verify) return seen;
    std::vector<ScaledMatch> accepted;
    // The needle's own features, made when the first placement needs the
    // trees (an exact copy does not).
    std::optional<NeedleSummary> summary;
    for (size_t k = 0; k < std::min(seen.size(), budget) && accepted.size() < search.max_results; ++k) {
        const ScaledMatch& m = seen[k];
        if (m.score >= kCopyScore) {
            accepted.push_back(m);
            continue;
        }
        Standing standing;
        standing.rank = k;
        standing.best = static_cast<double>(seen.front().score);
        standing.following = k + 1 < seen.size() ? static_cast<double>(seen[k + 1].score) : 0.0;
        const PreparedNeedle& sized = grey.sized(m.width, m.height);
        if (!summary) summary = summarise_needle(needle);
        const Features features = placement_features(*summary, sized.pixels.data(), m.width, m.height, haystack, m.x,
                                                     m.y, static_cast<double>(m.score), m.scale, standing);
        if (placement_probability(features) >= kAcceptProbability) accepted.push_back(m);
    }
    return accepted;
}

}  // namespace rc::vision
