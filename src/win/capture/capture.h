// GDI capture of a screen rectangle into 32-bit BGRA pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "common/result.h"

namespace rc::capture {

// The rectangle to capture, in the screen device context's coordinates.
// left and top may be negative (monitors left of or above the primary one).
struct CaptureRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

using Region = std::optional<std::tuple<int32_t, int32_t, int32_t, int32_t>>;

// The given region (positive size required), or the primary display from
// (0, 0) when none is given.
Result<CaptureRect> resolve_capture_rect(const Region& region);

// Captured pixels in the calling thread's own capture surface (the DIB
// section): width x height x 4 bytes, rows top-down without gaps; blue,
// green, red and a fourth byte passed through from GDI. Valid until the same
// thread captures again or exits; nothing else writes to them.
struct PixelView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Captures into the calling thread's cached GDI objects and returns a view
// of their pixels, without copying them. Call without the interpreter lock.
Result<PixelView> capture_view(int32_t left, int32_t top, int32_t width, int32_t height);

// The same pixels, copied into a buffer of their own.
Result<std::vector<uint8_t>> capture_bgra(int32_t left, int32_t top, int32_t width, int32_t height);

}  // namespace rc::capture
