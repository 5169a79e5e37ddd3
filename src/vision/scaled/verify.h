// The placement check of the scale-tolerant locator: whether a placement is
// the needle's element or a look-alike that only correlates well.
//
// A correlation over the whole box cannot tell an element re-drawn at
// another scale (0.8 to 0.9 typically) from another element of the same
// style (a button with other text, a bar with one edge like the needle's),
// which scores as much. The check looks at what the whole-box figure
// averages away: how well each part of the needle agrees with the window
// (a grid of cells, each free to move a pixel), whether the edges agree in
// place and direction, and how much there is to go on in the needle itself
// (a block of two flat levels matches any such edge; text and icons match
// only themselves). A small ensemble of decision trees, trained on
// searches of training screens only (tools/verify/), turns these features
// into the probability that the placement is the element; the placement
// passes at kAcceptProbability and above.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vision/gray_image.h"

namespace rc::vision {

// The features, in the order the trees read them (tools/verify/features.py
// computes the same in numpy).
enum class Feature : size_t {
    kScore,           // the locator's score of the placement
    kUnweighted,      // |correlation| of the resampled needle and the window, without the shrink weight
    kScale,           // the placement's scale
    kWidth,           // the needle's own size
    kHeight,
    kInverted,        // 1 when the placement correlates negatively
    kNeedleStd,       // the needle's grey-level standard deviation
    kContrast,        // the window's standard deviation over the resampled needle's
    kCellMin2,        // worst and variance-weighted mean cell correlation, 2 x 2 cells
    kCellMean2,
    kCellMin3,        // ... 3 x 3
    kCellMean3,
    kCellMin4,        // ... 4 x 4
    kCellMean4,
    kEdgeMagnitude,   // correlation of the Sobel gradient magnitudes
    kEdgeVector,      // cosine of the Sobel gradient fields
    kEdgeShare,       // share of the needle's pixels on an edge
    kEntropy,         // entropy of the needle's grey levels in 16 bins
    kTwoLevelShare,   // share of the needle within 4 levels of its two commonest levels
    kModeShare,       // share of the needle at its commonest level
    kRank,            // the placement's place among the search's (0 the best)
    kMargin,          // its score less the next placement's (0 when none)
    kShareOfBest,     // its score over the best placement's
    kCount
};
inline constexpr size_t kFeatureCount = static_cast<size_t>(Feature::kCount);
using Features = std::array<double, kFeatureCount>;

// The features of the needle alone, the same for every placement.
struct NeedleSummary {
    double width = 0, height = 0, std = 0, edge_share = 0, entropy = 0, two_level_share = 0, mode_share = 0;
};
NeedleSummary summarise_needle(const GrayImage& needle);

// Where a placement stands among the search's placements, best first,
// none overlapping one before it (as the trees learnt it), or among its
// look-alikes only: the placements that do not show the same thing as it
// (same_content), so that a second copy of the element neither outranks
// the first nor takes its margin.
struct Standing {
    size_t rank = 0;         // placements before it; 0 for the best
    double best = 0.0;       // the best score among it and those before it
    double following = 0.0;  // the next one's score, 0 when there is none
};

// The features of the needle, resampled to width x height (`resampled`,
// row-major, any constant offset), at (x, y) of the haystack, with the
// locator's score and scale for it. The box must lie inside the haystack.
Features placement_features(const NeedleSummary& needle, const float* resampled, uint64_t width, uint64_t height,
                            const GrayImage& haystack, uint64_t x, uint64_t y, double score, double scale,
                            const Standing& standing);

// The trees' probability that the placement is the element, 0 ... 1.
double placement_probability(const Features& features);

// A placement passes the check at this probability and above.
extern const double kAcceptProbability;

// A placement whose margin is small only because copies of it follow is
// judged again with its standing among its look-alikes (the placements
// that are not copies of it), and passes at this probability: a cluster of
// copies of one thing is as likely a repeated look-alike (rows, window
// edges) as the element repeated.
inline constexpr double kCopiesAcceptProbability = 0.95;

// Whether the trees accept the placement, or would accept it with a lower
// score and nothing else changed but what follows from the score (its
// margin over the next look-alike, its share of the best): the trees alone
// need not be monotone in the score, and a user's element must not be
// refused for scoring more than one that passes.
bool trees_accept(const Features& features, const Standing& standing, double accept = kAcceptProbability);

// The placements the check looks at per search before it gives up: the
// locator's best few, as in training.
inline constexpr size_t kVerifiedCandidates = 3;

// A placement scoring at least this is the needle up to brightness and
// contrast (an exact copy scores 1 up to rounding): it passes without the
// trees.
inline constexpr double kCopyScore = 0.999;

// Two windows that correlate this much (either sign), compared at the
// smaller one's size and a little blurred, show the same thing: copies of
// one element, each as good an answer as the other.
inline constexpr double kCopyAgreement = 0.9;

// A placement's box in the haystack.
struct PlacedBox {
    uint64_t x = 0, y = 0, width = 0, height = 0;
};

// Whether the windows of a and b show the same thing (kCopyAgreement). Both
// boxes must lie inside the haystack.
bool same_content(const GrayImage& haystack, const PlacedBox& a, const PlacedBox& b);

}  // namespace rc::vision
