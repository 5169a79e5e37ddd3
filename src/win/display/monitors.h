// The display monitors: rectangles, work areas, DPI and device names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace rc::display {

// A rectangle in virtual-desktop pixels: the primary monitor's top-left is
// (0, 0); monitors left of or above it have negative coordinates. In a
// per-monitor DPI aware process these are physical pixels.
struct MonitorRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct Monitor {
    MonitorRect rect;
    MonitorRect work;  // the part not covered by the taskbar and docked bars
    uint32_t dpi = 0;  // effective DPI (96 is 100 %)
    bool primary = false;
    std::string device_name;  // UTF-8, e.g. \\.\DISPLAY1
};

// DPI of 100 % scaling.
inline constexpr uint32_t kBaseDpi = 96;

// Every display monitor: the primary first, the others in the order
// EnumDisplayMonitors gives them. Each one's DPI comes from shcore.dll's
// GetDpiForMonitor (Windows 8.1 and later), looked up at run time; where the
// library or the function is missing, or the call fails, from the system DPI.
// Fails with the message of the first failing call.
Result<std::vector<Monitor>> list_monitors();

// The system DPI: GetDeviceCaps(LOGPIXELSX) of the screen.
Result<uint32_t> system_dpi();

// Forgets the GetDpiForMonitor found by an earlier call (shcore.dll stays
// loaded), so that the next list_monitors looks for it again. For tests.
void forget_dpi_function_for_tests();

}  // namespace rc::display
