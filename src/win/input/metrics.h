// The virtual desktop and the map from its pixels to SendInput's absolute
// coordinates (0..65535 over all monitors).
#pragma once

#include <cstdint>

#include "common/result.h"

namespace rc::input {

struct DesktopMetrics {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};

// Reads GetSystemMetrics 76..79 in the order left, top, width, height; fails
// when the width or height is not positive. Read afresh for each operation.
Result<DesktopMetrics> read_desktop_metrics();

// Maps a pixel of one axis to 0..65535: the first pixel (and anything before
// it) to 0, the last (and anything after it) to 65535, a pixel in between to
// the smallest value that Windows' truncating conversion brings back to it.
Result<int32_t> absolute_coordinate(int64_t pixel, int64_t origin, int64_t extent);

struct AbsolutePoint {
    int32_t x;
    int32_t y;
};

Result<AbsolutePoint> absolute_point(const DesktopMetrics& metrics, int64_t x, int64_t y);

// Makes the process per-monitor DPI aware (v2), so that metrics, cursor and
// capture all speak physical pixels; falls back to the older system-wide
// awareness where v2 is refused. True if either call succeeded.
bool set_process_dpi_aware();

}  // namespace rc::input
