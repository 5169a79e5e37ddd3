// A placement on its way from a coarse map to full resolution.
#pragma once

#include <cstdint>

namespace rc::vision {

struct Candidate {
    double scale = 1.0;
    double grid_scale = 1.0;  // the coarse scale it came from
    int level = 0;
    int64_t x = 0, y = 0;  // at its level
    uint64_t width = 0, height = 0;  // the needle's size at its level
    float score = 0.0f;
    double cx = 0.0, cy = 0.0;  // the box's centre in full-resolution pixels
    bool from_coarse = true;  // not yet moved from its coarse peak
};

// Higher score first, then upper, then left, then smaller scale.
inline bool better(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.cy != b.cy) return a.cy < b.cy;
    if (a.cx != b.cx) return a.cx < b.cx;
    return a.scale < b.scale;
}

}  // namespace rc::vision
