// The monitor list over the simulated desktop: a layout with a monitor left
// of the primary one, the DPI fallback, and failing calls.
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "win/display/monitors.h"

using namespace rc::display;

namespace {

sim_monitor make_monitor(MonitorRect rect, MonitorRect work, uint32_t dpi, bool primary, const char* name) {
    sim_monitor m{};
    m.left = rect.left;
    m.top = rect.top;
    m.width = rect.width;
    m.height = rect.height;
    m.work_left = work.left;
    m.work_top = work.top;
    m.work_width = work.width;
    m.work_height = work.height;
    m.dpi = dpi;
    m.primary = primary ? 1 : 0;
    std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

// The left monitor is listed first, as Windows may enumerate it.
const std::vector<sim_monitor> kTwoMonitors = {
    make_monitor({-1280, 56, 1280, 1024}, {-1280, 56, 1280, 1024}, 96, false, "\\\\.\\DISPLAY2"),
    make_monitor({0, 0, 2560, 1440}, {0, 0, 2560, 1392}, 144, true, "\\\\.\\DISPLAY1"),
};

bool same(const MonitorRect& a, const MonitorRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

class Monitors : public SimDesktop {
  protected:
    void SetUp() override {
        SimDesktop::SetUp();
        forget_dpi_function_for_tests();  // each test looks shcore up afresh
        ASSERT_EQ(sim_set_monitors(static_cast<uint32_t>(kTwoMonitors.size()), kTwoMonitors.data()), SIM_LAYOUT_OK);
    }
    void TearDown() override {
        forget_dpi_function_for_tests();
        SimDesktop::TearDown();
    }
};

}  // namespace

TEST_F(Monitors, ListsThePrimaryFirstThenTheOthersInEnumerationOrder) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.failure().message;
    ASSERT_EQ(monitors->size(), 2u);
    const Monitor& primary = (*monitors)[0];
    EXPECT_TRUE(primary.primary);
    EXPECT_TRUE(same(primary.rect, {0, 0, 2560, 1440}));
    EXPECT_TRUE(same(primary.work, {0, 0, 2560, 1392}));
    EXPECT_EQ(primary.dpi, 144u);
    EXPECT_EQ(primary.device_name, "\\\\.\\DISPLAY1");
    const Monitor& left = (*monitors)[1];
    EXPECT_FALSE(left.primary);
    EXPECT_TRUE(same(left.rect, {-1280, 56, 1280, 1024}));
    EXPECT_TRUE(same(left.work, left.rect));
    EXPECT_EQ(left.dpi, 96u);
    EXPECT_EQ(left.device_name, "\\\\.\\DISPLAY2");
    // The virtual desktop is the layout's bounding box; the primary display is the primary monitor.
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
    EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3840);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1440);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 2560);
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    // No fallback was needed, and shcore was looked up once for both calls.
    ASSERT_TRUE(list_monitors().ok());
    EXPECT_EQ(sim_call_count("GetDeviceCaps"), 0u);
    EXPECT_EQ(sim_call_count("LoadLibraryExW"), 1u);
    EXPECT_EQ(sim_call_count("GetDpiForMonitor"), 4u);
}

TEST_F(Monitors, FallsBackToTheSystemDpiWhereGetDpiForMonitorIsMissingOrFails) {
    struct Case {
        const char* function;
        uint32_t code;
        uint32_t times;
    } cases[] = {
        {"GetDpiForMonitor", 0x80070057u, 1},  // E_INVALIDARG, for the left monitor (enumerated first) only
        {"GetDpiForMonitor", 0, 2},            // any failure (E_FAIL here), for both
        {"LoadLibraryExW", ERROR_MOD_NOT_FOUND, 1},
        {"GetProcAddress", ERROR_PROC_NOT_FOUND, 1},
    };
    // The system DPI is the primary monitor's, so it is the left one that shows it.
    const std::vector<uint32_t> expected = {144, 144};
    for (const Case& c : cases) {
        forget_dpi_function_for_tests();
        sim_fail(c.function, c.code, 0, c.times, 0);
        const uint64_t caps = sim_call_count("GetDeviceCaps");
        const uint64_t alive = sim_gdi_objects_alive();
        auto monitors = list_monitors();
        ASSERT_TRUE(monitors.ok()) << c.function << ": " << monitors.failure().message;
        ASSERT_EQ(monitors->size(), 2u);
        EXPECT_EQ((std::vector<uint32_t>{(*monitors)[0].dpi, (*monitors)[1].dpi}), expected) << c.function;
        EXPECT_EQ(sim_call_count("GetDeviceCaps"), caps + 1) << "the system DPI is read once per list";
        EXPECT_EQ(sim_gdi_objects_alive(), alive) << "the screen DC was not released";
        sim_fail(c.function, 0, 0, 0, 0);
    }
    // A library without the entry point is not kept loaded.
    EXPECT_EQ(sim_call_count("FreeLibrary"), 1u);
    // Once shcore answers again, the monitors' own DPI comes back.
    forget_dpi_function_for_tests();
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok());
    EXPECT_EQ((*monitors)[1].dpi, 96u);
}

TEST_F(Monitors, FailingCallsBecomeFailuresWithTheirMessage) {
    struct Case {
        const char* function;
        uint32_t code;
        uint32_t skip;
        std::string message;
    } cases[] = {
        {"EnumDisplayMonitors", ERROR_INVALID_PARAMETER, 0,
         "EnumDisplayMonitors failed (Windows error: The parameter is incorrect. (os error 87))"},
        {"GetMonitorInfoW", ERROR_INVALID_MONITOR_HANDLE, 1,
         "GetMonitorInfoW failed (Windows error: Invalid monitor handle. (os error 1461))"},
        // Needed only once GetDpiForMonitor fails: the fallback's own calls.
        {"GetDC", ERROR_NO_SYSTEM_RESOURCES, 0,
         "GetDC failed (Windows error: Insufficient system resources exist to complete the requested service. (os "
         "error 1450))"},
        {"GetDeviceCaps", 0, 0, "invalid system DPI from GetDeviceCaps(LOGPIXELSX): 0"},
    };
    for (const Case& c : cases) {
        sim_fail("GetDpiForMonitor", 0, 0, 2, 0);
        sim_fail(c.function, c.code, c.skip, 1, 0);
        const uint64_t alive = sim_gdi_objects_alive();
        auto monitors = list_monitors();
        ASSERT_FALSE(monitors.ok()) << c.function;
        EXPECT_EQ(monitors.failure().kind, rc::ErrorKind::os);
        EXPECT_EQ(monitors.failure().message, c.message);
        EXPECT_EQ(sim_gdi_objects_alive(), alive) << c.function;
        EXPECT_EQ(sim_gdi_misuse_count(), 0u) << c.function;
        sim_fail("GetDpiForMonitor", 0, 0, 0, 0);
        sim_fail(c.function, 0, 0, 0, 0);
    }
}

TEST_F(Monitors, HandlesOfAnEarlierLayoutAreStale) {
    HMONITOR first = nullptr;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
            *reinterpret_cast<HMONITOR*>(data) = monitor;
            return FALSE;  // stops after the first
        },
        reinterpret_cast<LPARAM>(&first));
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(first, &info));
    EXPECT_EQ(info.rcMonitor.left, -1280);
    // Windows keeps no handle across a change of layout.
    sim_set_primary_size(1920, 1080);
    EXPECT_FALSE(GetMonitorInfoW(first, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MONITOR_HANDLE));
}

TEST_F(SimDesktop, WithoutALayoutThePrimaryDisplayIsTheOneMonitor) {
    sim_set_virtual_desktop(-1366, -300, 3286, 1380);
    sim_set_primary_size(1366, 768);
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_TRUE(same((*monitors)[0].rect, {0, 0, 1366, 768}));
    EXPECT_TRUE(same((*monitors)[0].work, {0, 0, 1366, 768}));
    EXPECT_EQ((*monitors)[0].dpi, 96u);
    EXPECT_TRUE((*monitors)[0].primary);
    EXPECT_EQ((*monitors)[0].device_name, "\\\\.\\DISPLAY1");
    auto dpi = system_dpi();
    ASSERT_TRUE(dpi.ok());
    EXPECT_EQ(*dpi, 96u);
}
