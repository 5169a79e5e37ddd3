// The single best placement of a needle, or of the best of several needles:
// exhaustive for small needles, coarse-to-fine over images reduced by 4 for
// needles of at least 32 x 32.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

inline constexpr uint64_t kCoarseMinimum = 32;
inline constexpr uint64_t kCoarseLimit = 64;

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

// Whether the search of this needle goes through the reduced phases.
bool needs_phases(const GrayImage& needle);

struct BestMatch {
    uint64_t x = 0;
    uint64_t y = 0;
    float score = 0.0f;
};

std::optional<BestMatch> find_best_match(const GrayImage& haystack, const GrayImage& needle, float confidence);
// The same, with the haystack's phases (decimate4_all) made beforehand, or
// null to make them when needed.
std::optional<BestMatch> find_best_match(const GrayImage& haystack, const std::vector<GrayImage>* phases,
                                         const GrayImage& needle, float confidence);

struct BestVariant {
    BestMatch match;
    size_t index = 0;
};

// The variant with the highest score; ties go to the lower index. An exact
// match of variant 0 ends the search.
std::optional<BestVariant> find_best_variant(const GrayImage& haystack, const std::vector<GrayImage>& variants,
                                             float confidence);
std::optional<BestVariant> find_best_variant(const GrayImage& haystack, const std::vector<GrayImage>* phases,
                                             const std::vector<GrayImage>& variants, float confidence);

}  // namespace rc::vision
