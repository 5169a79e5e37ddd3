// The scales the scale-tolerant search tries, and the needle's sides at
// each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rc::vision {

// The coarse grid's step: 4 scales an octave.
inline const double kScaleStep = std::exp2(1.0 / 4.0);

// The scales of the coarse pass: the powers of kScaleStep inside the range
// (so 1.0 is one of them whenever the range holds it), and the range's ends
// where no power lies within 1 % of them.
std::vector<double> scale_grid(double min_scale, double max_scale);

// A needle side at a scale on pyramid level `level` (1 / 2^level of the
// full-resolution side), rounded to the nearest pixel and at least 1.
uint64_t level_side(uint64_t side, double scale, int level);

// A needle side at a scale, rounded to the nearest pixel.
uint64_t scaled_side(uint64_t side, double scale);

// Scaled needles smaller than this on a side are not searched, unless the
// needle itself is thinner: a needle 1 or 2 pixels wide (a rule, a caret,
// a thin bar) is searched where it keeps its own width, at least one pixel.
inline constexpr uint64_t kMinScaledSide = 3;

// Whether a needle of own_width x own_height resampled to width x height
// keeps enough of itself to be searched.
inline bool keeps_enough(uint64_t own_width, uint64_t own_height, uint64_t width, uint64_t height) {
    return width >= std::min(kMinScaledSide, own_width) && height >= std::min(kMinScaledSide, own_height) &&
           width > 0 && height > 0;
}

// The scales of [min_scale, max_scale] that give a needle that keeps_enough
// inside width x height: an interval, searched with its own ends on the
// grid. Empty when there are none.
std::optional<std::pair<double, double>> searchable_scales(uint64_t needle_width, uint64_t needle_height,
                                                           uint64_t width, uint64_t height, double min_scale,
                                                           double max_scale);
bool fits_at_some_scale(uint64_t needle_width, uint64_t needle_height, uint64_t width, uint64_t height,
                        double min_scale, double max_scale);

}  // namespace rc::vision
