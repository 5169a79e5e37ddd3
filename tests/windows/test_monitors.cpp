// The monitor list from the real EnumDisplayMonitors, GetMonitorInfoW and
// GetDpiForMonitor (shcore.dll, loaded at run time): under Wine one X screen
// is one monitor, the primary, of the display's size. On the simulated
// desktop the same checks run on its default monitor, then on a layout of two.
// Named "desktop_..." so that CI runs them on each screen size.
#include <cstdlib>
#include <string>

#include "check.h"
#include "win/display/monitors.h"
#if defined(RC_SIMULATED_PLATFORM)
#include <cstring>

#include "sim.h"
#endif

using namespace rc::display;

namespace {

std::string text(const MonitorRect& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.width) + ", " +
           std::to_string(r.height) + ")";
}

bool inside(const MonitorRect& inner, const MonitorRect& outer) {
    return inner.width > 0 && inner.height > 0 && inner.left >= outer.left && inner.top >= outer.top &&
           int64_t{inner.left} + inner.width <= int64_t{outer.left} + outer.width &&
           int64_t{inner.top} + inner.height <= int64_t{outer.top} + outer.height;
}

bool has_display_name(const Monitor& m) { return m.device_name.rfind("\\\\.\\DISPLAY", 0) == 0; }

}  // namespace

WT_TEST(desktop_monitors_start_with_the_primary_display) {
    auto monitors = list_monitors();
    WT_REQUIRE(monitors.ok());
    WT_REQUIRE(!monitors->empty());
    const Monitor& primary = monitors->front();
    WT_CHECK(primary.primary);
    WT_CHECK_EQ(primary.rect.left, 0);
    WT_CHECK_EQ(primary.rect.top, 0);
    WT_CHECK_EQ(primary.rect.width, GetSystemMetrics(SM_CXSCREEN));
    WT_CHECK_EQ(primary.rect.height, GetSystemMetrics(SM_CYSCREEN));
    if (const char* expected = std::getenv("RC_WINE_SCREEN")) {
        WT_CHECK_EQ(std::to_string(primary.rect.width) + "x" + std::to_string(primary.rect.height),
                    std::string(expected));
    }
    WT_CHECK_MSG(inside(primary.work, primary.rect), text(primary.work) + " in " + text(primary.rect));
    // 96 unless the prefix was given another DPI, which is then the system's.
    auto system = system_dpi();
    WT_REQUIRE(system.ok());
    WT_CHECK_MSG(primary.dpi == kBaseDpi || primary.dpi == *system,
                 std::to_string(primary.dpi) + " DPI, the system's " + std::to_string(*system));
    WT_CHECK_MSG(has_display_name(primary), primary.device_name);
    for (size_t i = 1; i < monitors->size(); ++i) WT_CHECK(!(*monitors)[i].primary);
}

#if defined(RC_SIMULATED_PLATFORM)
WT_TEST(desktop_monitors_of_a_two_monitor_layout) {
    sim_monitor layout[2] = {};
    // Enumerated first: a monitor at 150 % left of the primary one, top-aligned.
    layout[0] = sim_monitor{-2880, 0, 2880, 1620, -2880, 0, 2880, 1572, 144, 0, {}};
    layout[1] = sim_monitor{0, 0, 1920, 1080, 0, 0, 1920, 1040, 96, 1, {}};
    std::strcpy(layout[0].name, "\\\\.\\DISPLAY2");
    std::strcpy(layout[1].name, "\\\\.\\DISPLAY1");
    WT_REQUIRE(sim_set_monitors(2, layout) == SIM_LAYOUT_OK);
    auto monitors = list_monitors();
    sim_reset();
    WT_REQUIRE(monitors.ok());
    WT_REQUIRE(monitors->size() == 2);
    const Monitor& primary = (*monitors)[0];
    const Monitor& left = (*monitors)[1];
    WT_CHECK(primary.primary && !left.primary);
    WT_CHECK_EQ(text(primary.rect), std::string("(0, 0, 1920, 1080)"));
    WT_CHECK_EQ(text(primary.work), std::string("(0, 0, 1920, 1040)"));
    WT_CHECK_EQ(primary.dpi, 96u);
    WT_CHECK_EQ(primary.device_name, std::string("\\\\.\\DISPLAY1"));
    WT_CHECK_EQ(text(left.rect), std::string("(-2880, 0, 2880, 1620)"));
    WT_CHECK_EQ(text(left.work), std::string("(-2880, 0, 2880, 1572)"));
    WT_CHECK_EQ(left.dpi, 144u);
    WT_CHECK_EQ(left.device_name, std::string("\\\\.\\DISPLAY2"));
}
#endif
