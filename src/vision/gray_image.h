// Grey images and match candidates shared by the template-location code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace rc::vision {

// An allocator whose resize() leaves new elements uninitialised instead of
// zeroing them: image buffers are always written in full before they are
// read, and zeroing megabytes first costs as much as the writing itself.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Bytes of an image or of sums derived from one; see UninitialisedAllocator.
using PixelBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// 8-bit grey levels, rows top-down without gaps. The buffer may be longer
// than width x height; only the first width x height bytes are read.
struct GrayImage {
    PixelBuffer pixels;
    uint64_t width = 0;
    uint64_t height = 0;
};

// The width x height pixels of `image` from (x, y), which must lie inside it.
inline GrayImage sub_image(const GrayImage& image, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    GrayImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(width * height);
    for (uint64_t r = 0; r < height; ++r)
        std::copy_n(image.pixels.data() + (y + r) * image.width + x, width, out.pixels.data() + r * width);
    return out;
}

// The most placements any locate function reports from one search.
inline constexpr size_t kMaxResults = 256;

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
