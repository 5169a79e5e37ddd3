// The virtual desktop as the real GetSystemMetrics reports it, and the
// coordinate map checked against a real SendInput / GetCursorPos round trip.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#if defined(RC_SIMULATED_PLATFORM)
#include "sim.h"
#endif

using namespace rc::input;

namespace {

// Moves the cursor with the module's absolute event and waits until
// GetCursorPos reports where it went. Returns the pixel it landed on (the
// last one seen when it did not arrive in time).
POINT move_absolute(const DesktopMetrics& metrics, int32_t x, int32_t y, POINT expected) {
    auto point = absolute_point(metrics, x, y);
    WT_REQUIRE(point.ok());
    INPUT event = make_mouse_event(point->x, point->y, 0, MOUSEEVENTF_MOVE | kAbsoluteVirtualDesk);
    auto sent = send_input_all(&event, 1);
    WT_REQUIRE(sent.ok());
    POINT cursor{};
    wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == expected.x && cursor.y == expected.y; });
    return cursor;
}

// Sends the cursor to each pixel in turn and reports those it missed (at
// most a few, with the absolute coordinates that were sent).
void sweep(const DesktopMetrics& metrics, bool along_x, int32_t fixed) {
    const int32_t first = along_x ? metrics.left : metrics.top;
    const int32_t count = along_x ? metrics.width : metrics.height;
    int missed = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = along_x ? first + i : fixed;
        const int32_t y = along_x ? fixed : first + i;
        const POINT landed = move_absolute(metrics, x, y, POINT{x, y});
        if (landed.x != x || landed.y != y) {
            if (++missed <= 5) {
                auto point = absolute_point(metrics, x, y);
                char text[160];
                std::snprintf(text, sizeof text, "aimed at (%d, %d) as (%d, %d), landed on (%ld, %ld)", x, y, point->x,
                              point->y, static_cast<long>(landed.x), static_cast<long>(landed.y));
                wt::record_failure(__FILE__, __LINE__, text);
            }
        }
    }
    if (missed > 5) wt::record_failure(__FILE__, __LINE__, std::to_string(missed) + " pixels missed in all");
}

}  // namespace

// The layouts a check runs on: the display as it is under Wine (CI runs the
// program once per screen size); on the simulated desktop its default
// 1920x1080 and then a second monitor left of and above the primary.
template <class Check>
void on_each_layout(Check check) {
#if defined(RC_SIMULATED_PLATFORM)
    const DesktopMetrics layouts[] = {{0, 0, 1920, 1080}, {-1366, -300, 3286, 1380}};
    for (const DesktopMetrics& layout : layouts) {
        sim_set_virtual_desktop(layout.left, layout.top, layout.width, layout.height);
        auto metrics = read_desktop_metrics();
        WT_REQUIRE(metrics.ok());
        check(*metrics);
    }
    sim_reset();
#else
    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    check(*metrics);
#endif
}

WT_TEST(desktop_absolute_coordinates_of_the_shared_table) {
    const struct {
        int64_t pixel, origin, extent;
        int32_t expected;
    } cases[] = {
#define COORDINATE_CASE(pixel, origin, extent, expected) {pixel, origin, extent, expected},
#include "cases/absolute_coordinates.inc"
#undef COORDINATE_CASE
    };
    for (const auto& c : cases) {
        auto got = absolute_coordinate(c.pixel, c.origin, c.extent);
        WT_CHECK_MSG(got.ok() && *got == c.expected,
                     "pixel " + std::to_string(c.pixel) + " of " + std::to_string(c.extent) + " from " +
                         std::to_string(c.origin) + ": " + (got.ok() ? std::to_string(*got) : got.failure().message));
    }
}

WT_TEST(desktop_metrics_describe_the_x_screen) {
    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    // One X screen is one monitor: the virtual desktop is the primary screen.
    WT_CHECK_EQ(metrics->left, 0);
    WT_CHECK_EQ(metrics->top, 0);
    WT_CHECK_EQ(metrics->width, GetSystemMetrics(SM_CXSCREEN));
    WT_CHECK_EQ(metrics->height, GetSystemMetrics(SM_CYSCREEN));
    // The CI script says which size it gave Xvfb.
    if (const char* expected = std::getenv("RC_WINE_SCREEN")) {
        WT_CHECK_EQ(std::to_string(metrics->width) + "x" + std::to_string(metrics->height), std::string(expected));
    }
    WT_CHECK_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
}

// Windows and Wine convert an absolute coordinate v back to pixel
// floor(v * n / 65536) on an axis of n pixels. A map that rounds to nearest
// instead lands pixels near the origin one short (1920: pixels 1, 2, 3 and
// 8; 1080: 2, 3, 6; 768: 1), so CI runs this on 1920x1080 and 1366x768.
WT_TEST(every_pixel_of_a_row_and_a_column_lands_where_aimed) {
    on_each_layout([](const DesktopMetrics& metrics) {
        sweep(metrics, true, metrics.top + metrics.height / 2);
        sweep(metrics, false, metrics.left + metrics.width / 3);
    });
}

namespace {

// Aims the cursor outside the desktop; it must stop on the nearest edge.
void land_outside(const DesktopMetrics& metrics) {
    const int32_t right = metrics.left + metrics.width - 1;
    const int32_t bottom = metrics.top + metrics.height - 1;
    const struct {
        int32_t x, y;
        POINT expected;
    } cases[] = {
        {metrics.left - 500, metrics.top - 500, {metrics.left, metrics.top}},
        {right + 500, bottom + 500, {right, bottom}},
        {INT32_MIN, INT32_MAX, {metrics.left, bottom}},
        {right, metrics.top, {right, metrics.top}},
    };
    for (const auto& c : cases) {
        const POINT landed = move_absolute(metrics, c.x, c.y, c.expected);
        WT_CHECK_MSG(landed.x == c.expected.x && landed.y == c.expected.y,
                     "aimed at (" + std::to_string(c.x) + ", " + std::to_string(c.y) + "), landed on (" +
                         std::to_string(landed.x) + ", " + std::to_string(landed.y) + ")");
    }
}

}  // namespace

WT_TEST(positions_outside_the_desktop_land_on_its_edges) { on_each_layout(land_outside); }
