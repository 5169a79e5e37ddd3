// The rule that turns a placement's sums into its score, in one place for
// the three ways the search computes it: from sums (refinement), directly in
// double precision (the final scores) and vectorised (the coarse maps, in
// ncc_kernels_impl.h). Each of those computes a window's spread and its
// cross term its own way; the contrast floor, the rounding slack and the
// folding of inverted placements are these.
//
// Internal linkage on purpose, like ncc_kernels_impl.h: the vector kernels
// include this in files built for their own instruction sets, and one shared
// inline definition could let the linker hand an AVX2 copy to the reference
// path.
#pragma once

namespace rc::vision {
namespace {

// A window whose grey levels spread less than this fraction of the needle's
// (standard deviations) scores 0: a flat area, or one with only a faint
// gradient or noise, correlates with anything once normalised.
constexpr double kMinContrast = 0.2;

// The window's sums are exact; the cross term carries float rounding, so for
// a window nearly flat next to the needle a ratio can pass 1. As in the
// usual normalised matching: a little past 1 (by less than this) is 1, far
// past it is rounding noise over no contrast and scores 0.
constexpr float kCorrelationSlack = 1.125f;

// Whether a window's sum of squared deviations is enough contrast to score
// against a needle's.
template <class T>
inline bool has_contrast(T window_ss, T floor_ss) {
    return window_ss > floor_ss;
}
template <class T>
inline T contrast_floor(T needle_ss) {
    return static_cast<T>(kMinContrast * kMinContrast) * needle_ss;
}

// |r| with the rounding past 1 mended.
template <class T>
inline T clipped_magnitude(T r) {
    const T m = r < T(0) ? -r : r;
    const T clipped = m < T(kCorrelationSlack) ? T(1) : T(0);
    return m > T(1) ? clipped : m;
}

// r with the rounding past +-1 mended, its sign kept: -1 is the needle
// inverted.
template <class T>
inline T clipped_correlation(T r) {
    const T m = clipped_magnitude(r);
    return r < T(0) ? -m : m;
}

// The score of a correlation: its magnitude where inverted placements
// count, else the correlation with anti-correlation as 0. Written without
// branches, so that the vector kernels' loops stay vectorised.
template <class T>
inline T folded_score(T r, bool allow_inverted) {
    const T m = clipped_magnitude(r);
    return allow_inverted ? m : (r > T(0) ? m : T(0));
}

}  // namespace
}  // namespace rc::vision
