// The screen reduced by 4 without filtering, as the exact matcher's best
// match searches it first: the 16 phases, one sample of every 4 x 4 block
// each, phase (px, py) holding pixel (px + 4 j, py + 4 g) as pixel (j, g).
#pragma once

#include <cstdint>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// Pixel (px + 4 j, py + 4 g) as pixel (j, g): one sample, no filtering.
// Empty when the phase lies outside the image.
GrayImage decimate4(const GrayImage& image, uint64_t px, uint64_t py);

// All 16 phases in one pass over the image: phase (px, py) at 4 py + px.
std::vector<GrayImage> decimate4_all(const GrayImage& image);

// The 16 phases of a width x height image, sized but not yet filled; rows
// of the image then go in one at a time, in any order and on any thread
// (each row writes its own row of four phases).
std::vector<GrayImage> phase_images(uint64_t width, uint64_t height);
void split_row(const uint8_t* row, uint64_t width, uint64_t y, std::vector<GrayImage>& phases);

}  // namespace rc::vision
