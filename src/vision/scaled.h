// A needle found at any scale of a range, and in inverted colours on
// request: zero-mean normalised cross-correlation over a scale pyramid.
//
// A coarse pass correlates the needle, resampled to each scale of a
// geometric grid, with the screen reduced by 2^k (k chosen per scale so that
// the reduced needle keeps a few pixels on its shorter side), and keeps the
// best local maxima of every scale. Those candidates then descend the
// pyramid one level at a time, each level re-searching a few pixels around
// the candidate at its scale and a scale a little above and below, the
// better half kept after every level; at full resolution the scale is
// polished once more. Scores always come from the full-resolution
// placement, so the reported score is the correlation of the needle,
// resampled to the reported scale, with the screen pixels under the box.
//
// Where inverted placements count and no placement's grey correlation
// reaches 0.9, the same search runs once more on the edge strengths of
// needle and screen (edge_strength), which a theme that inverts some parts
// of an element and not others leaves alike; a placement then scores the
// better of its grey correlation and its edge correlation less 0.05.
// Where the range holds scale 1, the exact matcher's copies of the needle at
// its own size join the placements before that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// Centred grey levels (value - 128) as floats, rows without gaps.
struct FloatImage {
    std::vector<float> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
};

// The image resampled to width x height, each axis on its own: where an
// axis shrinks, each output pixel is the mean of the input over its
// footprint (input pixels partly covered count by the part covered); where
// it grows, the linear interpolation between the two nearest input pixel
// centres (clamped at the edges). At the same size the pixels are copied.
// Values are the input's grey levels, not centred.
FloatImage resample(const GrayImage& image, uint64_t width, uint64_t height);

// Each output pixel the mean of a 2 x 2 block; an odd last row or column is
// dropped.
FloatImage halve(const FloatImage& image);

// The scales of the coarse pass: the powers of 2^(1/4) inside the range
// (so 1.0 is one of them whenever the range holds it), and the range's ends
// where no power lies within 1 % of them.
std::vector<double> scale_grid(double min_scale, double max_scale);

// A needle side at a scale, rounded to the nearest pixel.
uint64_t scaled_side(uint64_t side, double scale);

// Scaled needles smaller than this on a side are not searched.
inline constexpr uint64_t kMinScaledSide = 3;

// The scales of [min_scale, max_scale] that give a needle of at least
// kMinScaledSide on each side inside width x height: an interval, searched
// with its own ends on the grid. Empty when there are none.
std::optional<std::pair<double, double>> searchable_scales(uint64_t needle_width, uint64_t needle_height,
                                                           uint64_t width, uint64_t height, double min_scale,
                                                           double max_scale);
bool fits_at_some_scale(uint64_t needle_width, uint64_t needle_height, uint64_t width, uint64_t height,
                        double min_scale, double max_scale);

// The strength of the image's edges: the magnitude of its 3 x 3 Sobel
// gradient (the border repeated), a quarter of it rounded to the nearest
// level (half to even) and capped at 255.
GrayImage edge_strength(const GrayImage& image);

// All pixels alike: nothing to correlate.
bool is_flat(const GrayImage& needle);

struct ScaledSearch {
    float confidence = 0.0f;  // 0 ... 1
    double min_scale = 0.5;   // finite, positive, min_scale <= max_scale
    double max_scale = 2.0;
    bool allow_inverted = false;  // accept anti-correlated placements too
    size_t max_results = 1;       // 1 ... 256
    // Report only placements that pass the placement check (verify.h): of
    // the best few that do not overlap each other, those the check judges
    // to be the needle's element and not a look-alike.
    bool verify = false;
};

struct ScaledMatch {
    uint64_t x = 0;  // the box's top-left pixel in the haystack
    uint64_t y = 0;
    uint64_t width = 0;  // the needle's size at that scale
    uint64_t height = 0;
    float score = 0.0f;  // the correlation (its absolute value when inverted placements count, or the edge score), 0 ... 1
    double scale = 1.0;
};

// Up to max_results placements scoring at least the confidence, best first
// (higher score, then a straight placement before an inverted one, then
// upper, then left, then smaller scale), none overlapping a better one. The needle must not be flat (is_flat).
// With verify, placements are checked best first, each not overlapping one
// checked before it, max_results + kVerifiedCandidates - 1 of them at most;
// those that fail are dropped.
std::vector<ScaledMatch> find_scaled(const GrayImage& haystack, const GrayImage& needle, const ScaledSearch& search);

// The score of one placement, computed directly in double precision: the
// needle resampled to (width, height), the haystack window at (x, y).
// For tests and for the final figures of find_scaled.
float placement_score(const GrayImage& haystack, const FloatImage& resampled_needle, uint64_t x, uint64_t y,
                      bool allow_inverted);

}  // namespace rc::vision
