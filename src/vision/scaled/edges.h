// Sobel edges, with the border rule in each filter's name: the search's
// edge images repeat the border pixel; the placement check mirrors the
// border (tools/verify/features.py follows the same).
#pragma once

#include <cstdint>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// The strength of the image's edges: the magnitude of its 3 x 3 Sobel
// gradient, the border pixel repeated outside the image, a quarter of it
// rounded to the nearest level (half to even) and capped at 255.
GrayImage edge_strength_border_repeated(const GrayImage& image);

// The 3 x 3 Sobel derivatives (gx, gy) of width x height doubles (rows
// without gaps), the border mirrored without repeating the edge pixel (a
// single pixel is its own mirror).
void sobel_border_mirrored(const double* pixels, uint64_t width, uint64_t height, std::vector<double>& gx,
                           std::vector<double>& gy);

}  // namespace rc::vision
