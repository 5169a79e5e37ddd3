// The single best placement of a needle, or of the best of several needles:
// exhaustive for small needles; for needles of at least kReducedMinimum on
// both sides, first over the 16 phases of the screen reduced by 4
// (phases.h), then at full resolution around the best kReducedLimit reduced
// placements.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

inline constexpr uint64_t kReducedMinimum = 32;
inline constexpr uint64_t kReducedLimit = 64;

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
