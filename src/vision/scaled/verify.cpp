#include "vision/scaled/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "vision/scaled/edges.h"
#include "vision/scaled/pyramid.h"

namespace rc::vision {

namespace {

// A node of a tree: an inner node sends a sample left when its feature is at
// most the threshold; a leaf adds its value to the sum.
struct TreeNode {
    int feature;  // -1 for a leaf
    double threshold;
    int left, right;
    double value;
};

#include "vision/scaled/verify_model.inc"

constexpr double kEdge = 40.0;       // a Sobel magnitude above this is an edge pixel
constexpr int64_t kCellShift = 1;    // each cell may move this many pixels each way
constexpr double kCellFloor = 0.1;   // cells below this share of the mean cell variance are not judged
constexpr size_t kMinCell = 4;       // nor cells of fewer pixels

// A view of width x height doubles, rows without gaps.
struct Plane {
    const double* p;
    uint64_t width, height;
    double at(uint64_t x, uint64_t y) const { return p[y * width + x]; }
};

// A cross term over the root of the two sums of squared deviations it came
// from: the check's correlations, 0 where either side is flat. Unlike the
// search's score (correlation_rule.h) there is no contrast floor and no
// rounding slack: the features are the bare statistic, as
// tools/verify/features.py computes it.
double normalised(double cross, double ss_a, double ss_b) {
    const double d = ss_a * ss_b;
    return d > 0.0 ? cross / std::sqrt(d) : 0.0;
}

// The zero-mean normalised correlation of two equal-size sets of values
// given by index; 0 where either is flat.
template <class A, class B>
double correlation(size_t n, A&& a, B&& b) {
    double ma = 0.0, mb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ma += a(i);
        mb += b(i);
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double u = a(i) - ma, v = b(i) - mb;
        ab += u * v;
        aa += u * u;
        bb += v * v;
    }
    return normalised(ab, aa, bb);
}

double standard_deviation(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    double s = 0.0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size()));
}

uint64_t cell_bound(uint64_t i, uint64_t n, uint64_t g) { return (i * n + g / 2) / g; }

// The window with its border pixels repeated kCellShift times around it.
struct PaddedWindow {
    std::vector<double> p;
    uint64_t stride;
    PaddedWindow(const Plane& window) : stride(window.width + 2 * kCellShift) {
        const int64_t w = static_cast<int64_t>(window.width), h = static_cast<int64_t>(window.height);
        p.resize(stride * (window.height + 2 * kCellShift));
        for (int64_t y = -kCellShift; y < h + kCellShift; ++y)
            for (int64_t x = -kCellShift; x < w + kCellShift; ++x)
                p[static_cast<uint64_t>(y + kCellShift) * stride + static_cast<uint64_t>(x + kCellShift)] =
                    window.at(static_cast<uint64_t>(std::clamp<int64_t>(x, 0, w - 1)),
                              static_cast<uint64_t>(std::clamp<int64_t>(y, 0, h - 1)));
    }
};

// (worst, variance-weighted mean) over a g x g grid of the needle's cells of
// each cell's best correlation with the window within kCellShift pixels
// (the window's border pixels repeated outside it); nothing when no cell can
// be judged. The window's levels are whole numbers (or 255 less one), so its
// sums here are exact.
std::optional<std::pair<double, double>> cells(const Plane& needle, const PaddedWindow& window, uint64_t g) {
    std::vector<double> best, variance, centred;
    for (uint64_t i = 0; i < g; ++i) {
        const uint64_t y0 = cell_bound(i, needle.height, g), y1 = cell_bound(i + 1, needle.height, g);
        for (uint64_t j = 0; j < g; ++j) {
            const uint64_t x0 = cell_bound(j, needle.width, g), x1 = cell_bound(j + 1, needle.width, g);
            const uint64_t cw = x1 - x0, ch = y1 - y0, n = cw * ch;
            if (n < kMinCell) continue;
            double mean = 0.0;
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) mean += needle.at(x, y);
            mean /= static_cast<double>(n);
            centred.resize(n);
            double cc = 0.0;
            for (uint64_t y = y0; y < y1; ++y)
                for (uint64_t x = x0; x < x1; ++x) {
                    const double c = needle.at(x, y) - mean;
                    centred[(y - y0) * cw + (x - x0)] = c;
                    cc += c * c;
                }
            double b = -1.0;
            for (int64_t dy = -kCellShift; dy <= kCellShift; ++dy) {
                for (int64_t dx = -kCellShift; dx <= kCellShift; ++dx) {
                    double cross = 0.0, s1 = 0.0, s2 = 0.0;
                    for (uint64_t r = 0; r < ch; ++r) {
                        const double* row =
                            window.p.data() +
                            static_cast<uint64_t>(static_cast<int64_t>(y0 + r) + kCellShift + dy) * window.stride +
                            static_cast<uint64_t>(static_cast<int64_t>(x0) + kCellShift + dx);
                        const double* c = centred.data() + r * cw;
                        for (uint64_t k = 0; k < cw; ++k) {
                            cross += c[k] * row[k];
                            s1 += row[k];
                            s2 += row[k] * row[k];
                        }
                    }
                    b = std::max(b, normalised(cross, cc, s2 - s1 * s1 / static_cast<double>(n)));
                }
            }
            best.push_back(b);
            variance.push_back(cc / static_cast<double>(n));
        }
    }
    double total = 0.0;
    for (double v : variance) total += v;
    if (best.empty() || !(total > 0.0)) return std::nullopt;
    const double floor = kCellFloor * total / static_cast<double>(variance.size());
    double worst = 2.0, weighted = 0.0, weights = 0.0;
    for (size_t k = 0; k < best.size(); ++k) {
        if (!(variance[k] > floor)) continue;
        worst = std::min(worst, best[k]);
        weighted += best[k] * variance[k];
        weights += variance[k];
    }
    return std::make_pair(worst, weighted / weights);
}

}  // namespace

NeedleSummary summarise_needle(const GrayImage& needle) {
    NeedleSummary s;
    const size_t n = needle.width * needle.height;
    s.width = static_cast<double>(needle.width);
    s.height = static_cast<double>(needle.height);
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = needle.pixels[i];
    s.std = standard_deviation(v);
    std::vector<double> gx, gy;
    sobel_border_mirrored(v.data(), needle.width, needle.height, gx, gy);
    size_t edges = 0;
    for (size_t i = 0; i < n; ++i) edges += std::hypot(gx[i], gy[i]) > kEdge;
    s.edge_share = static_cast<double>(edges) / static_cast<double>(n);
    std::array<size_t, 16> bins{};
    std::array<size_t, 256> counts{};
    for (size_t i = 0; i < n; ++i) {
        ++bins[needle.pixels[i] / 16];
        ++counts[needle.pixels[i]];
    }
    for (size_t b : bins) {
        if (b == 0) continue;
        const double p = static_cast<double>(b) / static_cast<double>(n);
        s.entropy -= p * std::log2(p);
    }
    // The two commonest levels, the lower level first among equals.
    int first = 0, second = -1;
    for (int level = 1; level < 256; ++level)
        if (counts[static_cast<size_t>(level)] > counts[static_cast<size_t>(first)]) first = level;
    for (int level = 0; level < 256; ++level) {
        if (level == first || counts[static_cast<size_t>(level)] == 0) continue;
        if (second < 0 || counts[static_cast<size_t>(level)] > counts[static_cast<size_t>(second)]) second = level;
    }
    if (second < 0) second = first;
    size_t near = 0;
    for (size_t i = 0; i < n; ++i) {
        const int p = needle.pixels[i];
        near += std::abs(p - first) <= 4 || std::abs(p - second) <= 4;
    }
    s.two_level_share = static_cast<double>(near) / static_cast<double>(n);
    s.mode_share = static_cast<double>(counts[static_cast<size_t>(first)]) / static_cast<double>(n);
    return s;
}

Features placement_features(const NeedleSummary& needle, const float* resampled, uint64_t width, uint64_t height,
                            const GrayImage& haystack, uint64_t x, uint64_t y, double score, double scale,
                            const Standing& standing) {
    const size_t n = width * height;
    std::vector<double> r(resampled, resampled + n), win(n);
    for (uint64_t row = 0; row < height; ++row)
        for (uint64_t col = 0; col < width; ++col)
            win[row * width + col] = haystack.pixels[(y + row) * haystack.width + x + col];
    const double signed_r = correlation(n, [&](size_t i) { return r[i]; }, [&](size_t i) { return win[i]; });
    const bool inverted = signed_r < 0.0;
    if (inverted)
        for (double& v : win) v = 255.0 - v;
    Features f{};
    auto set = [&](Feature k, double v) { f[static_cast<size_t>(k)] = v; };
    set(Feature::kScore, score);
    set(Feature::kUnweighted, std::fabs(signed_r));
    set(Feature::kScale, scale);
    set(Feature::kWidth, needle.width);
    set(Feature::kHeight, needle.height);
    set(Feature::kInverted, inverted ? 1.0 : 0.0);
    set(Feature::kNeedleStd, needle.std);
    const double needle_spread = standard_deviation(r);
    set(Feature::kContrast, needle_spread > 0.0 ? standard_deviation(win) / needle_spread : 0.0);
    const Plane rp{r.data(), width, height}, wp{win.data(), width, height};
    const Feature cell_features[3][2] = {{Feature::kCellMin2, Feature::kCellMean2},
                                         {Feature::kCellMin3, Feature::kCellMean3},
                                         {Feature::kCellMin4, Feature::kCellMean4}};
    const PaddedWindow padded(wp);
    for (uint64_t g = 2; g <= 4; ++g) {
        // A grid with nothing to judge (a needle of flat blocks the size of
        // its cells) says as much as the whole box.
        const auto judged = cells(rp, padded, g);
        set(cell_features[g - 2][0], judged ? judged->first : std::fabs(signed_r));
        set(cell_features[g - 2][1], judged ? judged->second : std::fabs(signed_r));
    }
    std::vector<double> ax, ay, bx, by;
    sobel_border_mirrored(r.data(), width, height, ax, ay);
    sobel_border_mirrored(win.data(), width, height, bx, by);
    std::vector<double> ma(n), mb(n);
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ma[i] = std::hypot(ax[i], ay[i]);
        mb[i] = std::hypot(bx[i], by[i]);
        dot += ax[i] * bx[i] + ay[i] * by[i];
        na += ax[i] * ax[i] + ay[i] * ay[i];
        nb += bx[i] * bx[i] + by[i] * by[i];
    }
    set(Feature::kEdgeMagnitude, correlation(n, [&](size_t i) { return ma[i]; }, [&](size_t i) { return mb[i]; }));
    set(Feature::kEdgeVector, na * nb > 0.0 ? dot / std::sqrt(na * nb) : 0.0);
    set(Feature::kEdgeShare, needle.edge_share);
    set(Feature::kEntropy, needle.entropy);
    set(Feature::kTwoLevelShare, needle.two_level_share);
    set(Feature::kModeShare, needle.mode_share);
    set(Feature::kRank, static_cast<double>(standing.rank));
    set(Feature::kMargin, score - standing.following);
    set(Feature::kShareOfBest, standing.best > 0.0 ? score / standing.best : 0.0);
    return f;
}

double placement_probability(const Features& features) {
    double sum = kBaseline;
    for (int root : kTreeRoots) {
        int node = root;
        while (kTreeNodes[node].feature >= 0) {
            const TreeNode& t = kTreeNodes[node];
            node = features[static_cast<size_t>(t.feature)] <= t.threshold ? t.left : t.right;
        }
        sum += kTreeNodes[node].value;
    }
    return 1.0 / (1.0 + std::exp(-sum));
}

const double kAcceptProbability = kTrainedAcceptProbability;

namespace {

// The trees' thresholds on one feature.
std::vector<double> thresholds_on(Feature feature) {
    std::vector<double> out;
    for (const TreeNode& t : kTreeNodes)
        if (t.feature == static_cast<int>(feature)) out.push_back(t.threshold);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

bool trees_accept(const Features& features, const Standing& standing, double accept) {
    static const std::vector<double> on_score = thresholds_on(Feature::kScore);
    static const std::vector<double> on_margin = thresholds_on(Feature::kMargin);
    static const std::vector<double> on_share = thresholds_on(Feature::kShareOfBest);
    const double score = features[static_cast<size_t>(Feature::kScore)];
    // The placement with its score lowered to v: the best it shares is its
    // own while no look-alike comes before it.
    auto accepts_at = [&](double v) {
        Features f = features;
        const double best = standing.rank == 0 ? v : standing.best;
        f[static_cast<size_t>(Feature::kScore)] = v;
        f[static_cast<size_t>(Feature::kMargin)] = v - standing.following;
        f[static_cast<size_t>(Feature::kShareOfBest)] = best > 0.0 ? v / best : 0.0;
        return placement_probability(f) >= accept;
    };
    if (accepts_at(score)) return true;
    // The trees' answer is constant between the scores at which one of
    // these features meets a threshold, and a threshold itself still goes
    // left with the scores just below it: trying every such score below
    // this one tries every answer the trees give there.
    for (double t : on_score)
        if (t < score && accepts_at(t)) return true;
    for (double t : on_margin)
        if (t + standing.following < score && accepts_at(t + standing.following)) return true;
    if (standing.rank != 0 && standing.best > 0.0)
        for (double t : on_share)
            if (t * standing.best < score && accepts_at(t * standing.best)) return true;
    return false;
}

namespace {

// The window of `box` resampled to width x height and blurred by a 3 x 3
// binomial kernel, its border pixels repeated.
std::vector<double> compared_window(const GrayImage& haystack, const PlacedBox& box, uint64_t width, uint64_t height) {
    const FloatImage sized = resample(sub_image(haystack, box.x, box.y, box.width, box.height), width, height);
    auto at = [&](int64_t x, int64_t y) {
        x = std::clamp<int64_t>(x, 0, static_cast<int64_t>(width) - 1);
        y = std::clamp<int64_t>(y, 0, static_cast<int64_t>(height) - 1);
        return static_cast<double>(sized.pixels[static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)]);
    };
    std::vector<double> out(width * height);
    for (int64_t y = 0; y < static_cast<int64_t>(height); ++y)
        for (int64_t x = 0; x < static_cast<int64_t>(width); ++x) {
            double v = 0.0;
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) v += (2 - (dx != 0)) * (2 - (dy != 0)) * at(x + dx, y + dy);
            out[static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)] = v / 16.0;
        }
    return out;
}

}  // namespace

bool same_content(const GrayImage& haystack, const PlacedBox& a, const PlacedBox& b) {
    // At the smaller of the two sizes, where the larger one's detail is
    // averaged away as the smaller one's never had it, and a little blurred:
    // text drawn again at another size is not the same pixels resampled.
    const bool a_smaller = a.width * a.height <= b.width * b.height;
    const uint64_t w = a_smaller ? a.width : b.width, h = a_smaller ? a.height : b.height;
    const std::vector<double> u = compared_window(haystack, a, w, h), v = compared_window(haystack, b, w, h);
    const double r = correlation(u.size(), [&](size_t i) { return u[i]; }, [&](size_t i) { return v[i]; });
    return std::fabs(r) >= kCopyAgreement;
}

}  // namespace rc::vision
