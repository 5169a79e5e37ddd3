#include "win/input/metrics.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace rc::input {

Result<DesktopMetrics> read_desktop_metrics() {
    DesktopMetrics m{};
    m.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    m.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    m.width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    m.height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (m.width <= 0 || m.height <= 0) {
        return os_error("invalid virtual desktop metrics: left=" + std::to_string(m.left) +
                        ", top=" + std::to_string(m.top) + ", width=" + std::to_string(m.width) +
                        ", height=" + std::to_string(m.height));
    }
    return m;
}

Result<int32_t> absolute_coordinate(int64_t pixel, int64_t origin, int64_t extent) {
    if (extent <= 0) return os_error("desktop extent must be positive");
    if (extent == 1 || pixel <= origin) return 0;
    const int64_t last = origin + extent - 1;
    if (pixel >= last) return 65535;
    // Windows turns v back into pixel origin + floor(v * extent / 65536). The
    // smallest v that truncates to pixel p is ceil((p - origin) * 65536 /
    // extent), and every v up to the next pixel's lands on p as well, so this
    // is exact for every extent up to 65536. Rounding to nearest instead lands
    // some pixels one short (x 1 of 1920 -> 34 -> pixel 0). The product stays
    // below 2^48; the clamp matters only for extents above 65536, where
    // pixels share a coordinate anyway.
    const int64_t offset = (pixel - origin) * 65536;
    return static_cast<int32_t>(std::min<int64_t>((offset + extent - 1) / extent, 65535));
}

Result<AbsolutePoint> absolute_point(const DesktopMetrics& metrics, int64_t x, int64_t y) {
    auto ax = absolute_coordinate(x, metrics.left, metrics.width);
    if (!ax) return std::move(ax).failure();
    auto ay = absolute_coordinate(y, metrics.top, metrics.height);
    if (!ay) return std::move(ay).failure();
    return AbsolutePoint{*ax, *ay};
}

bool set_process_dpi_aware() {
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return true;
    return SetProcessDPIAware() != FALSE;
}

}  // namespace rc::input
