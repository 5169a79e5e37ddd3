// The images the scale-tolerant search reads: the needle resampled to any
// size, and the screen halved level by level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vision/gray_image.h"

namespace rc::vision {

// Grey levels as floats, rows without gaps (centred, value - 128, where a
// comment says so).
struct FloatImage {
    std::vector<float> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
};

// The image resampled to width x height, each axis on its own: where an
// axis shrinks, each output pixel is the mean of the input over its
// footprint (input pixels partly covered count by the part covered); where
// it grows, the linear interpolation between the two nearest input pixel
// centres (clamped at the edges). At the same size the pixels are copied.
// Values are the input's grey levels, not centred.
FloatImage resample(const GrayImage& image, uint64_t width, uint64_t height);

// Each output pixel the mean of a 2 x 2 block; an odd last row or column is
// dropped.
FloatImage halve(const FloatImage& image);

// The sums of a float image's pixels and of their squares above and left of
// each point of a rectangle of it, (width + 1) x (height + 1): a window's
// sums in four reads. Exact for a pyramid level's pixels (below).
struct AreaSums {
    uint64_t width = 0, height = 0;
    std::vector<double> sums, squares;

    // Of the width x height rectangle at (left, top) of `image`.
    void make(const FloatImage& image, uint64_t left, uint64_t top, uint64_t width, uint64_t height);
    // Of the w x h window at (x, y) of the rectangle.
    void window(uint64_t x, uint64_t y, uint64_t w, uint64_t h, double& s1, double& s2) const {
        const size_t stride = width + 1;
        const size_t a = y * stride + x, b = a + w, c = (y + h) * stride + x, d = c + w;
        s1 = (sums[d] - sums[c]) - (sums[b] - sums[a]);
        s2 = (squares[d] - squares[c]) - (squares[b] - squares[a]);
    }
};

// The screen's levels: level k is the grey image halved k times, centred.
// Level 0 is the grey image itself, made a float image only if a coarse map
// is searched at full resolution (refinement there reads patches); level 1
// comes straight from the grey levels. Levels are made on first use, once,
// whichever thread asks first: searches of several needles share one
// pyramid. The grey image must outlive it.
//
// Level k's values are multiples of 4^-k below 128 in magnitude and their
// squares multiples of 16^-k, so the sums over a window of them and of
// their squares are exact in a double's 53 bits, in any order, at the
// levels the search reads (5 at most) and any screen size.
class Pyramid {
  public:
    // Levels 0 ... kMaxLevel exist.
    static constexpr int kMaxLevel = 15;

    explicit Pyramid(const GrayImage& grey) : grey_(grey) {}
    Pyramid(const Pyramid&) = delete;
    Pyramid& operator=(const Pyramid&) = delete;

    const GrayImage& grey() const { return grey_; }

    // Level k, made (and the levels above it) on first use.
    const FloatImage& level(int k);
    uint64_t width(int k) const { return grey_.width >> k; }
    uint64_t height(int k) const { return grey_.height >> k; }

    // The centred float pixels of a rectangle of level 0.
    FloatImage patch(uint64_t left, uint64_t top, uint64_t width, uint64_t height) const;
    // The same into `out`, reusing its memory.
    void patch_into(uint64_t left, uint64_t top, uint64_t width, uint64_t height, FloatImage& out) const;

  private:
    FloatImage halve_grey() const;

    const GrayImage& grey_;
    std::array<FloatImage, kMaxLevel + 1> levels_;
    std::array<std::once_flag, kMaxLevel + 1> level_made_;
};

}  // namespace rc::vision
