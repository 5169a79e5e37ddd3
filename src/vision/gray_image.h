// Grey images and match candidates shared by the template-location code.
#pragma once

#include <cstdint>
#include <vector>

namespace rc::vision {

// 8-bit grey levels, rows top-down without gaps. The buffer may be longer
// than width x height; only the first width x height bytes are read.
struct GrayImage {
    std::vector<uint8_t> pixels;
    uint64_t width = 0;
    uint64_t height = 0;
};

// One accepted placement of a needle in a haystack.
struct MatchCandidate {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t sad = 0;   // sum of absolute differences
    uint64_t norm = 0;  // 255 x needle width x needle height, the largest possible sad
};

// Candidate order: lower sad first, then the upper row, then the left column.
inline bool ranks_before(const MatchCandidate& a, const MatchCandidate& b) {
    if (a.sad != b.sad) return a.sad < b.sad;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

}  // namespace rc::vision
