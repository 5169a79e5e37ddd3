// Refinement: a candidate moved from its pyramid level to a finer one, by
// re-searching a few pixels around it at its own needle size and at sizes
// a little above and below, and at full resolution every size within reach.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/gray_image.h"
#include "vision/scaled/candidate.h"
#include "vision/scaled/correlation.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/read_log.h"

namespace rc::vision {

class Refiner {
  public:
    // `fine`: at full resolution, every pair of sides within reach and each
    // size's best place within a few pixels; otherwise steps of the longer
    // side, each size within a pixel of the first one's place. Everything
    // given must outlive the refiner.
    Refiner(Pyramid& pyramid, SizedNeedles& needles, const ScaledSearch& search, bool fine)
        : pyramid_(pyramid), needles_(needles), needle_(needles.needle()), search_(search), fine_(fine) {}

    // One level down the pyramid, with the reach of that step: a candidate
    // fresh from its coarse peak searches wider, in place and in size, and
    // the step to full resolution tries more sizes. Safe to call on several
    // candidates at once. The candidate's score is -1 where no size fits.
    // A candidate that tries many large sizes tries them on the thread pool
    // (levels with fewer candidates than threads); the answer is the same.
    void step_down(Candidate& c);

    // A candidate whose coarse map was the full-resolution one has its place;
    // it still tries the sizes between the coarse grid's scales.
    void settle(Candidate& c);

    // One of the search's best at full resolution, searched again a few
    // pixels wider in place and in size: a large needle that came down
    // from a coarse level can end a pixel or two and a size off its best
    // place, scoring well below what a search of a region around it finds.
    void polish(Candidate& c);

    // Every area of the pyramid read from now on goes into `log` (null:
    // none).
    void record_reads(ReadLog* log) { log_ = log; }

  private:
    // The best placement found so far at one level.
    struct Trial {
        float score = -1.0f;
        int64_t x = 0, y = 0;
        uint64_t width = 0, height = 0;

        // The box's centre in full-resolution pixels, the trial made at a
        // level whose pixel is `unit` of them.
        double cx(double unit) const { return (static_cast<double>(x) + static_cast<double>(width) / 2.0) * unit; }
        double cy(double unit) const { return (static_cast<double>(y) + static_cast<double>(height) / 2.0) * unit; }
    };

    // Positions [left, right] x [top, bottom] of a needle's top-left corner
    // at one level, inclusive.
    struct Window {
        int64_t left = 0, right = -1, top = 0, bottom = -1;
    };

    // The part of a level around one candidate that its refinement reads:
    // at full resolution its pixels as floats, and at any level the sums of
    // its pixels and squares, made once for every size and place tried.
    struct Neighbourhood {
        int64_t left = 0, top = 0;
        uint64_t width = 0, height = 0;
        FloatImage pixels;  // level 0 only
        AreaSums sums;

        bool covers(int64_t x, int64_t y, uint64_t w, uint64_t h) const {
            return x >= left && y >= top && x + static_cast<int64_t>(w) <= left + static_cast<int64_t>(width) &&
                   y + static_cast<int64_t>(h) <= top + static_cast<int64_t>(height);
        }
    };

    void refine(Candidate& c, int level, int64_t radius, int sizes, bool with_grid_scale);
    void make_neighbourhood(const Candidate& c, int level, int64_t radius, double largest_scale,
                            Neighbourhood& near) const;
    void make_area(int level, int64_t left, int64_t top, uint64_t width, uint64_t height, Neighbourhood& near) const;
    const PreparedNeedle* needle_at(double scale, int level);
    Window window_around(const PreparedNeedle& nd, int level, double cx, double cy, int64_t radius) const;
    void score_window(const PreparedNeedle& nd, double scale, int level, const Window& w, const Neighbourhood& near,
                      Trial& t);
    Trial at_scale(const Candidate& c, double scale, int level, int64_t radius, bool climb, const Neighbourhood& near);
    std::vector<double> scales_between(double lo, double hi, double from) const;

    Pyramid& pyramid_;
    SizedNeedles& needles_;
    const GrayImage& needle_;
    const ScaledSearch& search_;
    const bool fine_;
    ReadLog* log_ = nullptr;
};

}  // namespace rc::vision
