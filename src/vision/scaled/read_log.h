// The rectangles of a screen that a search read: a change of pixels
// outside all of them cannot alter what the search did with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rc::vision {

// A rectangle of full-resolution pixels.
struct PixelRect {
    uint64_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
};

// Safe to add to from several threads at once.
class ReadLog {
  public:
    // A rectangle of pyramid level `level`, whose pixels each sum 2^level
    // full-resolution pixels a side, recorded as the full-resolution pixels
    // it covers grown by one level pixel and one more full-resolution pixel
    // (the edge image mixes in a pixel's neighbours) on every side.
    void add(int level, int64_t left, int64_t top, uint64_t width, uint64_t height) {
        const int64_t unit = int64_t{1} << level;
        const int64_t x0 = std::max<int64_t>(0, (left - 1) * unit - 1);
        const int64_t y0 = std::max<int64_t>(0, (top - 1) * unit - 1);
        const int64_t x1 = (left + static_cast<int64_t>(width) + 1) * unit + 1;
        const int64_t y1 = (top + static_cast<int64_t>(height) + 1) * unit + 1;
        const PixelRect r{static_cast<uint64_t>(x0), static_cast<uint64_t>(y0), static_cast<uint64_t>(x1 - x0),
                          static_cast<uint64_t>(y1 - y0)};
        const std::lock_guard<std::mutex> lock(mutex_);
        rects_.push_back(r);
    }

    std::vector<PixelRect> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(rects_);
    }

  private:
    std::mutex mutex_;
    std::vector<PixelRect> rects_;
};

}  // namespace rc::vision
