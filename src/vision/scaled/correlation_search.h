// One correlation search of a needle over a screen at every scale of a
// range: the coarse pass, the beam of candidates down the pyramid, and the
// final scores at full resolution.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vision/gray_image.h"
#include "vision/scaled/candidate.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/refine.h"

namespace rc::vision {

// A placement the search reports, and whether it correlates straight (not
// inverted).
struct Placed {
    ScaledMatch match;
    bool straight = true;
};

// The order of the search's answers: higher score first; where a straight
// and an inverted placement score alike (an exact copy and an inverted
// look-alike both 1.0), the straight one; then upper, then left, then the
// smaller scale.
bool placed_before(const Placed& a, const Placed& b);

// The screen's pyramid (which other searches may share) and the needle must
// outlive the search.
class CorrelationSearch {
  public:
    // `fine` as for Refiner.
    CorrelationSearch(Pyramid& pyramid, const GrayImage& needle, const ScaledSearch& search, bool fine = true)
        : haystack_(pyramid.grey()),
          search_(search),
          pyramid_(pyramid),
          needles_(needle),
          refiner_(pyramid_, needles_, search_, fine) {}

    // Every refined placement scoring at least the confidence, best first;
    // placements may overlap.
    std::vector<Placed> run();

    // The needle resampled to width x height at (x, y), scored as run()
    // scores its own placements (in double precision, shrinking weighed),
    // with its scale and whether it correlates straight.
    Placed place(uint64_t x, uint64_t y, uint64_t width, uint64_t height);
    Placed place(const ScaledMatch& m) { return place(m.x, m.y, m.width, m.height); }

    const PreparedNeedle& sized(uint64_t width, uint64_t height) { return needles_.sized(width, height); }

    // Every part of the screen the search reads from now on (the coarse
    // peaks it sends down the pyramid with their neighbours, what refining
    // them reads, the placements it scores) goes into `log`, and run()
    // adds its coarse maps' bars, or with a focus the peaks it found, to
    // `record` (SearchRecord), marked as the edge pass's with `edges`.
    // Null: nothing recorded.
    void record(ReadLog* log, SearchRecord* record, bool edges) {
        log_ = log;
        record_ = record;
        edges_ = edges;
        refiner_.record_reads(log);
    }

  private:
    // What a new coarse peak must score to be seeded: per grid scale whose
    // reserved seats are all taken, the lowest of them; and past the
    // reserved ones, the lowest seeded where the beam was full.
    struct SeedBars {
        std::map<double, float> reserved;
        bool capped = false;
        float cap = 0.0f;
    };
    std::vector<Candidate> seed_beam(std::vector<Candidate> coarse, SeedBars* bars = nullptr) const;
    void record_bars(const std::vector<Candidate>& coarse, const std::vector<Candidate>& beam,
                     const SeedBars& seeds) const;
    void descend(std::vector<Candidate>& beam);
    void settle(std::vector<Candidate>& beam);
    void polish(std::vector<Candidate>& beam);
    std::vector<Placed> final_scores(const std::vector<Candidate>& beam);
    size_t beam_floor() const;

    const GrayImage& haystack_;
    const ScaledSearch search_;
    Pyramid& pyramid_;
    SizedNeedles needles_;
    Refiner refiner_;
    ReadLog* log_ = nullptr;
    SearchRecord* record_ = nullptr;
    bool edges_ = false;
};

}  // namespace rc::vision
