// Searches over a window of the haystack, and all non-overlapping matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// Windows with this many placements or more have their rows scanned on the
// pool, and so do smaller ones whose placements times the needle's pixels
// reach kParallelWork (a large needle in a small region).
inline constexpr uint64_t kParallelPlacements = 50000;
inline constexpr uint64_t kParallelWork = 16 * 1024 * 1024;

// Whether a search of `placements` placements of a needle of `needle_area`
// pixels goes on the pool.
inline bool worth_parallel(uint64_t placements, uint64_t needle_area) {
    return placements >= kParallelPlacements || (needle_area != 0 && placements >= kParallelWork / needle_area);
}

// Placements are tried where the whole needle lies inside the window.
struct SearchWindow {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t width = 0;
    uint64_t height = 0;
};

// The best `limit` accepted placements (sad <= max_sad(norm, threshold)) in
// candidate order; empty when the inputs allow no search.
//
// `ceiling` leaves out placements whose sad exceeds it: callers that will
// drop such candidates anyway (because they already hold enough better ones)
// pass it to save work. The result is then the full result without them.
std::vector<MatchCandidate> top_candidates(const GrayImage& haystack, const GrayImage& needle, float threshold,
                                           const std::optional<SearchWindow>& window, size_t limit,
                                           uint64_t ceiling = UINT64_MAX);

struct Match {
    uint64_t x = 0;
    uint64_t y = 0;
    float score = 0.0f;
};

// Up to max_results matches, best first, none overlapping another by less
// than the needle's size in both directions. The caller has checked that the
// needle fits the haystack and clamped max_results to 1 ... kMaxResults.
std::vector<Match> find_all_matches(const GrayImage& haystack, const GrayImage& needle, float confidence,
                                    size_t max_results);

}  // namespace rc::vision
