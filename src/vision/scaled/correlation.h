// The score of a placement: the zero-mean normalised correlation of the
// needle, resampled to the placement's size, with the screen pixels under
// it (correlation_rule.h), weighed by how much of the needle's contrast
// survives that size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vision/gray_image.h"
#include "vision/scaled/pyramid.h"

namespace rc::vision {

// The signed correlation of one placement from its sums: cross = sum of
// needle' times window (needle' the zero-mean needle), s1 and s2 the
// window's sum and sum of squares, n its pixel count, needle_ss the sum of
// needle'^2. 0 for a window without contrast.
float signed_correlation(double cross, double s1, double s2, double n, double needle_ss);

// The same folded into a score (folded_score).
float correlation_score(double cross, double s1, double s2, double n, double needle_ss, bool allow_inverted);

// All pixels alike: nothing to correlate.
bool is_flat(const GrayImage& needle);

// Grey levels that spread less than this (their standard deviation) are
// refused as well: a needle of one level with a pixel or two a level off
// correlates perfectly with any window that has one dot in that place, and
// nothing on a screen looks that faint to a user. One level keeps a 1-pixel
// line a few levels off its background across a needle of 30 rows.
inline constexpr double kMinNeedleSpread = 1.0;

// Not flat, but spread less than kMinNeedleSpread.
bool is_faint(const GrayImage& needle);

// A needle resampled to one size, made zero-mean.
struct PreparedNeedle {
    std::vector<float> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
    double ss = 0.0;  // sum of squares of the zero-mean pixels
    bool usable = false;  // not flat at this size
};

// The needle resampled to width x height: what a scale and level need of
// it depends on that size alone.
PreparedNeedle prepare(const GrayImage& needle, uint64_t width, uint64_t height);

// The variance of the needle's grey levels.
double pixel_variance(const GrayImage& needle);

// Shrinking a needle loses its detail finer than the screen's pixels at that
// scale; a needle that loses most of it turns into a smooth blob, which
// correlates with any smooth patch of the screen. So below the needle's own
// size the correlation is multiplied by the share of the needle's contrast
// that survives: the square root of its variance at that size (`sized`,
// smaller than the needle) over its variance at full size, at most 1. At
// full size and above the weight is 1 (SizedNeedles::shrink_weight).
float shrink_weight(const PreparedNeedle& sized, double full_variance);

// The needle at every size the search asks for, each resampled once, and
// the shrink weight of each size. Safe to use from several threads.
class SizedNeedles {
  public:
    explicit SizedNeedles(const GrayImage& needle);

    const GrayImage& needle() const { return needle_; }
    const PreparedNeedle& sized(uint64_t width, uint64_t height);

    // The weight of a needle of width x height; 1 at the needle's own size
    // and above (no resampling needed to know).
    float shrink_weight(uint64_t width, uint64_t height);
    // The weight of the full-resolution size of a scale (that size's needle
    // is made once, and serves the refinement at full resolution).
    float shrink_weight_at(double scale);

  private:
    const GrayImage& needle_;
    const double full_variance_;
    // Each thread remembers the sizes it looked up last (by this id, which no
    // other SizedNeedles of the process shares): refinement asks for the
    // same few sizes over and over from every thread, and a lock taken at
    // every request held the threads up behind each other.
    const uint64_t id_;
    std::mutex mutex_;
    // A size is made once: a thread that asks for it while another makes it
    // waits for that one rather than resampling it too (the candidates of one
    // coarse scale all ask for the same few sizes at once).
    struct Entry {
        std::once_flag made;
        PreparedNeedle needle;
    };
    std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<Entry>> needles_;
};

// The signed correlation of a needle of width x height pixels (rows without
// gaps, any constant offset) with the haystack window at (x, y), computed
// directly in double precision.
float window_correlation(const GrayImage& haystack, const float* needle, uint64_t width, uint64_t height, uint64_t x,
                         uint64_t y);

// The score of one placement computed that way: the needle resampled to
// (width, height), the haystack window at (x, y). For tests and for the
// final figures of the search.
float placement_score(const GrayImage& haystack, const FloatImage& resampled_needle, uint64_t x, uint64_t y,
                      bool allow_inverted);

}  // namespace rc::vision
