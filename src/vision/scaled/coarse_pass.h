// The coarse pass of the scale-tolerant search: the needle, resampled to
// each scale of the grid, correlated with every placement of a reduced
// screen, and the best local maxima of each map kept as candidates.
#pragma once

#include <utility>
#include <vector>

#include "vision/scaled/candidate.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"

namespace rc::vision {

// The peaks of every scale of the grid over `scales` (searchable_scales),
// each scale searched on the pyramid level where the needle keeps a few
// pixels on its shorter side (a finer one where that map is cheap), one map
// per distinct reduced needle. Unsorted; at most peaks_per_scale(search) a
// map, each scoring at least the confidence less kCoarseSlack.
std::vector<Candidate> coarse_pass(Pyramid& pyramid, SizedNeedles& needles, const ScaledSearch& search,
                                   std::pair<double, double> scales);

// The peaks kept of each coarse map.
size_t peaks_per_scale(const ScaledSearch& search);

// A coarse peak needs this much less than the confidence: the reduced
// needle and screen lose detail, and the final score comes from full
// resolution.
inline constexpr float kCoarseSlack = 0.5f;

}  // namespace rc::vision
