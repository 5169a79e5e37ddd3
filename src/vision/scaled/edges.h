// Sobel edges, with the border rule in each filter's name: the search's
// edge images repeat the border pixel; the placement check mirrors the
// border (tools/verify/features.py follows the same).
#pragma once

#include <cstdint>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// The strength of the image's edges: the magnitude of its 3 x 3 Sobel
// gradient, the border pixel repeated outside the image, times
// kEdgeGain rounded to the nearest level (half to even) and capped at 255.
// The cap comes early, at an eighth of the strongest step's magnitude: what
// the edge search compares is where edges are and how they run, and a
// theme (a high-contrast one above all) changes how strongly each steps,
// a grey 3-D border turning into a white frame on black.
inline constexpr double kEdgeGain = 2.0;
GrayImage edge_strength_border_repeated(const GrayImage& image);

// The 3 x 3 Sobel derivatives (gx, gy) of width x height doubles (rows
// without gaps), the border mirrored without repeating the edge pixel (a
// single pixel is its own mirror).
void sobel_border_mirrored(const double* pixels, uint64_t width, uint64_t height, std::vector<double>& gx,
                           std::vector<double>& gy);

}  // namespace rc::vision
