/*
 * Scores how well a needle at one size matches a haystack window, and keeps the resampled needles
 * that this scoring needs. A needle is resampled and made zero-mean by prepare, SizedNeedles keeps
 * each size it has made, and window_correlation gathers the sums that signed_correlation
 * normalises. Folding and shrink weighting are separate steps on top of that signed value. The
 * cached needles are shared between threads through a locked map, with a small lock-free table per
 * thread in front of it.
 */
#include "vision/scaled/correlation.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "vision/scaled/correlation_rule.h"
#include "vision/scaled/scales.h"

namespace rc::vision {

namespace {

// Below a thousandth of a grey level's spread per pixel a needle is flat.
constexpr double kFlatSpread = 1e-6;

bool spread_enough(double ss, uint64_t pixels) { return ss > kFlatSpread * static_cast<double>(pixels); }

}  // namespace

float signed_correlation(double cross, double s1, double s2, double n, double needle_ss) {
    // Sum of squared deviations without a second pass: a window of 1 and 3 has s1 = 4, s2 = 10, n
    // = 2, giving 10 - 16 / 2 = 2. A constant added to every window pixel leaves it unchanged.
    const double window_ss = s2 - s1 * s1 / n;
    // The comparison is strict, so a window_ss of zero or slightly below it from rounding never
    // reaches the square root.
    if (!has_contrast(window_ss, contrast_floor(needle_ss))) return 0.0f;
    return static_cast<float>(clipped_correlation(cross / std::sqrt(window_ss * needle_ss)));
}

float correlation_score(double cross, double s1, double s2, double n, double needle_ss, bool allow_inverted) {
    return folded_score(signed_correlation(cross, s1, s2, n, needle_ss), allow_inverted);
}

bool is_flat(const GrayImage& needle) {
    // An empty or one-pixel needle skips the loop and counts as flat.
    const uint64_t n = needle.width * needle.height;
    for (uint64_t i = 1; i < n; ++i)
        if (needle.pixels[i] != needle.pixels[0]) return false;
    return true;
}

PreparedNeedle prepare(const GrayImage& needle, uint64_t width, uint64_t height) {
    PreparedNeedle p;
    p.width = width;
    p.height = height;
    FloatImage r = resample(needle, p.width, p.height);
    // Four partial sums each: one running sum would wait on its last add
    // at every pixel, and the search prepares hundreds of sizes.
    const size_t n = r.pixels.size();
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t k = 0; k < 4; ++k) sums[k] += r.pixels[i + k];
    // The remainder goes to the first sums: with n = 10, pixels 8 and 9 join sums 0 and 1.
    for (size_t k = 0; i < n; ++i, ++k) sums[k] += r.pixels[i];
    const double mean = ((sums[0] + sums[1]) + (sums[2] + sums[3])) / static_cast<double>(n);
    p.pixels.resize(n);
    double squares[4] = {0.0, 0.0, 0.0, 0.0};
    for (i = 0; i < n; ++i) {
        p.pixels[i] = static_cast<float>(r.pixels[i] - mean);
        // Squares the stored float, not the double before rounding, so ss belongs to the very
        // pixels that get correlated.
        squares[i % 4] += static_cast<double>(p.pixels[i]) * p.pixels[i];
    }
    p.ss = (squares[0] + squares[1]) + (squares[2] + squares[3]);
    p.usable = spread_enough(p.ss, p.pixels.size());
    return p;
}

double pixel_variance(const GrayImage& needle) {
    double sum = 0.0, squares = 0.0;
    const size_t n = needle.width * needle.height;
    for (size_t i = 0; i < n; ++i) {
        const double v = needle.pixels[i];
        sum += v;
        squares += v * v;
    }
    const double count = static_cast<double>(n);
    // Mean of squares less square of the mean: levels 10 and 12 give 122 - 121 = 1. An empty
    // needle gives NaN.
    return squares / count - (sum / count) * (sum / count);
}

bool is_faint(const GrayImage& needle) {
    return needle.width * needle.height > 0 && !is_flat(needle) &&
           pixel_variance(needle) < kMinNeedleSpread * kMinNeedleSpread;
}

float shrink_weight(const PreparedNeedle& sized, double full_variance) {
    // Negated so that a NaN variance also ends here with weight 0.
    if (!(full_variance > 0.0)) return 0.0f;
    const double shrunk = sized.ss / static_cast<double>(sized.width * sized.height);
    // A variance falling from 100 to 25 gives weight 0.5.
    return static_cast<float>(std::min(1.0, std::sqrt(std::max(0.0, shrunk) / full_variance)));
}

namespace {

// Starts at 1 because an unused slot has id 0 and must not match.
std::atomic<uint64_t> next_sized_needles_id{1};

// A thread's recent lookups, direct-mapped by size. Entries point into a
// SizedNeedles' map, whose needles stay put until it is destroyed; an entry
// of a destroyed one is never matched again (ids are not reused).
struct RecentSize {
    uint64_t id = 0, width = 0, height = 0;
    const PreparedNeedle* needle = nullptr;
};
constexpr size_t kRecentSizes = 64;

RecentSize& recent_slot(uint64_t width, uint64_t height) {
    thread_local RecentSize recent[kRecentSizes];
    // Sizes may share a slot, as 40x20 and 42x22 both land in 44; the later lookup then replaces
    // the earlier.
    return recent[(width * 31 + height) % kRecentSizes];
}

}  // namespace

// Only a reference to the needle is kept, so the image must outlive this object.
SizedNeedles::SizedNeedles(const GrayImage& needle)
    : needle_(needle), full_variance_(pixel_variance(needle)), id_(next_sized_needles_id.fetch_add(1)) {}

const PreparedNeedle& SizedNeedles::sized(uint64_t width, uint64_t height) {
    RecentSize& slot = recent_slot(width, height);
    if (slot.id == id_ && slot.width == width && slot.height == height) return *slot.needle;
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Entry>& e = needles_[{width, height}];
        if (!e) e = std::make_unique<Entry>();
        // The Entry lives on the heap and is not erased here, so the pointer stays good once the
        // lock is released.
        entry = e.get();
    }
    // Resampled outside the map's lock.
    std::call_once(entry->made, [&] { entry->needle = prepare(needle_, width, height); });
    // Written only after call_once returns, so a slot that matches points to a finished needle.
    slot = RecentSize{id_, width, height, &entry->needle};
    return entry->needle;
}

float SizedNeedles::shrink_weight(uint64_t width, uint64_t height) {
    // Compares areas, not sides: 200x50 from a 100x100 needle weighs 1.
    if (width * height >= needle_.width * needle_.height) return 1.0f;
    return rc::vision::shrink_weight(sized(width, height), full_variance_);
}

float SizedNeedles::shrink_weight_at(double scale) {
    return shrink_weight(scaled_side(needle_.width, scale), scaled_side(needle_.height, scale));
}

float window_correlation(const GrayImage& haystack, const float* needle, uint64_t width, uint64_t height, uint64_t x,
                         uint64_t y) {
    const uint64_t n = width * height;
    double mean = 0.0;
    for (uint64_t i = 0; i < n; ++i) mean += needle[i];
    mean /= static_cast<double>(n);
    double cross = 0.0, s1 = 0.0, s2 = 0.0, ss = 0.0;
    for (uint64_t r = 0; r < height; ++r) {
        // There is no bounds check: the window must lie wholly inside the haystack, which
        // CorrelationSearch::place tests before calling.
        const uint8_t* row = haystack.pixels.data() + (y + r) * haystack.width + x;
        const float* nd = needle + r * width;
        for (uint64_t c = 0; c < width; ++c) {
            const double d = nd[c] - mean;
            // Centring on 128 keeps the sums small; the result holds because d sums to zero and
            // the window's spread ignores a shift.
            const double v = static_cast<double>(row[c]) - 128.0;
            cross += d * v;
            ss += d * d;
            s1 += v;
            s2 += v * v;
        }
    }
    if (!spread_enough(ss, n)) return 0.0f;
    return signed_correlation(cross, s1, s2, static_cast<double>(n), ss);
}

float placement_score(const GrayImage& haystack, const FloatImage& resampled, uint64_t x, uint64_t y,
                      bool allow_inverted) {
    // The shrink weight is not applied here; CorrelationSearch::place multiplies it in itself.
    return folded_score(window_correlation(haystack, resampled.pixels.data(), resampled.width, resampled.height, x, y),
                        allow_inverted);
}

}  // namespace rc::vision
