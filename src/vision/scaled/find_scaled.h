// A needle found at any scale of a range, and in inverted colours on
// request: zero-mean normalised cross-correlation over a scale pyramid. The
// search, in the order find_scaled runs it (the files that hold each step
// in brackets):
//
// 1. The correlation search (correlation_search.h). A coarse pass
//    (coarse_pass.h) correlates the needle, resampled to each scale of a
//    geometric grid (scales.h), with the screen reduced by 2^k
//    (pyramid.h), k chosen per scale so that the reduced needle keeps a few
//    pixels on its shorter side, and keeps the best local maxima of every
//    scale. Those candidates then descend the pyramid one level at a time
//    (refine.h), each level re-searching a few pixels around the candidate
//    at its scale and a scale a little above and below, the better half
//    kept after every level; at full resolution every size within reach is
//    tried. Scores always come from the full-resolution placement
//    (correlation.h), so the reported score is the correlation of the
//    needle, resampled to the reported scale, with the screen pixels under
//    the box, weighed down where the needle shrank.
// 2. Exact copies. Where the range holds scale 1, the exact matcher's
//    copies of the needle at its own size join the placements: on a busy
//    screen the beam can lose one among many near scales and look-alikes.
// 3. The edge pass (edges.h). Where inverted placements count and no
//    placement's grey correlation reaches kEdgeTrigger, the same search runs
//    once more on the edge strengths of needle and screen, which a theme
//    that inverts some parts of an element and not others leaves alike; a
//    placement then scores the better of its grey correlation and its edge
//    correlation less kEdgeDiscount.
// 4. Placements apart: best first, none overlapping a better one.
// 5. The placement check (verify.h), when asked for: of the best few, only
//    those the check judges to be the needle's element and not a look-alike
//    are reported, and with them every copy of one that passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vision/gray_image.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/read_log.h"

namespace rc::vision {

struct ScaledSearch {
    float confidence = 0.0f;  // 0 ... 1
    double min_scale = 0.5;   // finite, positive, min_scale <= max_scale
    double max_scale = 2.0;
    bool allow_inverted = false;  // accept anti-correlated placements too
    size_t max_results = 1;       // 1 ... kMaxResults
    // Report only placements that pass the placement check (verify.h): of
    // the best few that do not overlap each other, those the check judges
    // to be the needle's element and not a look-alike.
    bool verify = false;
    // Where given, only coarse peaks that touch it or whose neighbour does
    // go down the pyramid: a search of what a change to these pixels
    // brought, elsewhere the same as before.
    std::optional<PixelRect> focus;
    // Where given, each scale's coarse map is searched at the level a
    // screen of this width and height would search it at: a part of that
    // screen searched for what a search of the whole would make of it.
    std::optional<std::pair<uint64_t, uint64_t>> maps_as_for;
};

struct ScaledMatch {
    uint64_t x = 0;  // the box's top-left pixel in the haystack
    uint64_t y = 0;
    uint64_t width = 0;  // the needle's size at that scale
    uint64_t height = 0;
    float score =
        0.0f;  // the correlation (its absolute value when inverted placements count, or the edge score), 0 ... 1
    double scale = 1.0;
};

// Whether two boxes share a pixel.
bool overlaps(const ScaledMatch& a, const ScaledMatch& b);

// The edge pass runs when no grey placement scores this much, and an edge
// correlation counts this much less than a grey one: an edge map matches
// more look-alikes than the grey levels do.
inline constexpr float kEdgeTrigger = 0.9f;
inline constexpr float kEdgeDiscount = 0.05f;

// The exact matcher's similarity (1 - mean absolute difference / 255) that
// makes a placement at scale 1 a copy of the needle.
inline constexpr float kExactSimilarity = 0.995f;

// Up to max_results placements scoring at least the confidence, best first
// (higher score, then a straight placement before an inverted one, then
// upper, then left, then smaller scale), none overlapping a better one. The
// needle must not be flat (is_flat). With verify, placements are checked
// best first, each not overlapping one checked before it, max_results +
// kVerifiedCandidates - 1 of them at most; those that fail are dropped. A
// placement passes when it scores kCopyScore, when it shows the same as one
// that passed (same_content), or when the trees accept it (trees_accept)
// with its standing among the placements, or failing that, where copies of
// it stand before it or just after it, at kCopiesAcceptProbability with
// its standing among its look-alikes.
std::vector<ScaledMatch> find_scaled(const GrayImage& haystack, const GrayImage& needle, const ScaledSearch& search);

// One screen as the searches of several needles share it: the grey image's
// pyramid, and the edge image of the edge pass with its pyramid, each made
// on first use by whichever search needs it first. Searches of one screen
// may run at once. The grey image must outlive it.
class ScaledScreen {
  public:
    explicit ScaledScreen(const GrayImage& grey) : pyramid_(grey) {}

    const GrayImage& grey() const { return pyramid_.grey(); }
    Pyramid& pyramid() { return pyramid_; }
    // The pyramid of edge_strength_border_repeated(grey()).
    Pyramid& edge_pyramid();

  private:
    Pyramid pyramid_;
    std::once_flag edges_made_;
    GrayImage edges_;
    std::unique_ptr<Pyramid> edge_pyramid_;
};

// What a search chose its answers from and what it read to find them, for
// a caller that keeps the answers while the screen changes: only a change
// that touches one of the `read` rectangles, or a placement over the
// change that would rank among the `considered` ones, can alter them.
struct SearchRecord {
    // The best placements apart, at most considered_count of them, before
    // the check (the answers themselves without it).
    std::vector<ScaledMatch> considered;
    // The areas the search's choices read (ReadLog), in the haystack's
    // pixels; they may overlap.
    std::vector<PixelRect> read;
    // A coarse map, by its grid scale, of the grey search or of the edge
    // pass, and a score: for a search, the least score a new peak of that
    // map needs to change which peaks go down the pyramid; for a focused
    // one (ScaledSearch::focus), a peak it found.
    struct Peak {
        bool edges = false;
        double grid_scale = 0.0;
        float score = 0.0f;
    };
    std::vector<Peak> bars;   // of a search
    std::vector<Peak> peaks;  // of a focused search
    // Whether the edge pass ran: where it did not, a grey placement scored
    // kEdgeTrigger, and only a change to that one can make it run.
    bool edge_pass = false;
};

// find_scaled on a shared screen: the same answers as on its grey image,
// and where `record` is given, what it chose them from and read.
std::vector<ScaledMatch> find_scaled(ScaledScreen& screen, const GrayImage& needle, const ScaledSearch& search,
                                     SearchRecord* record = nullptr);

// How many placements a search chooses its answers from: with the check,
// the ones it judges and those after them it weighs them against; without
// it, the answers.
size_t considered_count(const ScaledSearch& search);

}  // namespace rc::vision
