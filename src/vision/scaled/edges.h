// Sobel edges, with the border rule in each filter's name: the search's
// edge images repeat the border pixel; the placement check mirrors the
// border (tools/verify/features.py follows the same).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// The strength of the image's edges: the square root of the magnitude of
// its 3 x 3 Sobel gradient, the border pixel repeated outside the image,
// scaled so that the largest magnitude there is (a 0 to 255 checkerboard's)
// is 255, rounded to the nearest level (half to even). The root compresses
// the range: what the edge search compares is where edges are and how they
// run more than how strongly each steps, which a theme changes (a
// high-contrast one above all: a grey 3-D border turns into a white frame
// on black), while a screen of strong and weak steps keeps its pattern.
inline const double kEdgeScale = 255.0 / std::sqrt(4.0 * 255.0 * std::sqrt(2.0));
GrayImage edge_strength_border_repeated(const GrayImage& image);

// The largest squared Sobel magnitude of 8-bit pixels: 1020 on both axes.
inline constexpr uint32_t kMaxSquaredGradient = 2u * 1020u * 1020u;

// out[i] = min(255, nearbyint(root(root(m[i])) * kEdgeScale)) for squared
// gradients gx^2 + gy^2 from 0 to kMaxSquaredGradient, computed in double,
// as edge_strength_border_repeated does it: float estimates, four at a time,
// moved to the right level by the exact thresholds between levels.
void edge_levels(const uint32_t* m, uint64_t count, uint8_t* out);

// The 3 x 3 Sobel derivatives (gx, gy) of width x height doubles (rows
// without gaps), the border mirrored without repeating the edge pixel (a
// single pixel is its own mirror).
void sobel_border_mirrored(const double* pixels, uint64_t width, uint64_t height, std::vector<double>& gx,
                           std::vector<double>& gy);

}  // namespace rc::vision
