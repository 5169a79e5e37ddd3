#include <string>

#include "sim_fixture.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/os_error.h"

using namespace rc;
using namespace rc::input;

TEST(AbsoluteCoordinate, MapsPixelsToTheNormalisedRange) {
    struct Case {
        int64_t pixel, origin, extent;
        int32_t expected;
    } cases[] = {
#define COORDINATE_CASE(pixel, origin, extent, expected) {pixel, origin, extent, expected},
#include "cases/absolute_coordinates.inc"
#undef COORDINATE_CASE
    };
    for (const Case& c : cases) {
        auto result = absolute_coordinate(c.pixel, c.origin, c.extent);
        ASSERT_TRUE(result.ok()) << c.pixel;
        EXPECT_EQ(*result, c.expected) << "pixel " << c.pixel << " origin " << c.origin << " extent " << c.extent;
    }
    for (int64_t extent : {0, -1}) {
        auto result = absolute_coordinate(0, 0, extent);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().message, "desktop extent must be positive");
    }
}

// Windows truncates when it turns the coordinate back into a pixel, and
// the simulated desktop does the same: every pixel must come back exactly.
TEST(AbsoluteCoordinate, TruncationBringsEveryPixelBack) {
    for (int64_t extent = 1; extent <= 65536; extent += extent < 4000 ? 1 : 997) {
        for (int64_t pixel = 0; pixel < extent; ++pixel) {
            auto v = absolute_coordinate(pixel - 100, -100, extent);
            ASSERT_TRUE(v.ok());
            ASSERT_EQ(*v * extent / 65536, pixel) << "extent " << extent << " value " << *v;
        }
    }
}

TEST_F(SimDesktop, EveryPixelOfAnAxisRoundTripsThroughTheSimulatedCursor) {
    const DesktopMetrics layouts[] = {{0, 0, 1920, 1080}, {-1920, -300, 3840, 1380}, {0, 0, 1366, 768}};
    for (const DesktopMetrics& layout : layouts) {
        sim_set_virtual_desktop(layout.left, layout.top, layout.width, layout.height);
        auto metrics = read_desktop_metrics();
        ASSERT_TRUE(metrics.ok());
        auto land = [&](int32_t x, int32_t y) {
            auto point = absolute_point(*metrics, x, y);
            ASSERT_TRUE(point.ok());
            INPUT event = make_mouse_event(point->x, point->y, 0, MOUSEEVENTF_MOVE | kAbsoluteVirtualDesk);
            ASSERT_TRUE(send_input_all(&event, 1).ok());
            POINT cursor{};
            ASSERT_TRUE(GetCursorPos(&cursor));
            ASSERT_EQ(cursor.x, x) << "sent " << point->x << " on a width of " << layout.width;
            ASSERT_EQ(cursor.y, y) << "sent " << point->y << " on a height of " << layout.height;
        };
        for (int32_t x = layout.left; x < layout.left + layout.width; ++x) land(x, layout.top + 17);
        for (int32_t y = layout.top; y < layout.top + layout.height; ++y) land(layout.left + 5, y);
    }
}

TEST_F(SimDesktop, InvalidMetricsListAllFourValues) {
    sim_set_virtual_desktop(-5, 7, 0, 0);
    auto metrics = read_desktop_metrics();
    ASSERT_FALSE(metrics.ok());
    EXPECT_EQ(metrics.failure().message, "invalid virtual desktop metrics: left=-5, top=7, width=0, height=0");
    EXPECT_EQ(metrics.failure().kind, ErrorKind::os);
}

TEST_F(SimDesktop, PartialInsertionsAreCompletedByFurtherCalls) {
    INPUT batch[5];
    for (int i = 0; i < 5; ++i) batch[i] = make_mouse_event(i, 0, 0, MOUSEEVENTF_MOVE);
    sim_fail("SendInput", 5, 0, 2, 2);  // the first two calls insert two events each
    auto sent = send_input_all(batch, 5);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 5u);
    auto log = events();
    ASSERT_EQ(log.size(), 5u);
    const uint64_t expected_calls[] = {1, 1, 2, 2, 3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(log[i].dx, i);
        EXPECT_EQ(log[i].call, expected_calls[i]);
    }
}

TEST_F(SimDesktop, AFailedInsertionReportsWhatWasSentAndTheWindowsError) {
    INPUT batch[4];
    for (auto& e : batch) e = make_mouse_event(1, 1, 0, MOUSEEVENTF_MOVE);
    sim_fail("SendInput", 5, 0, 1, 0);
    auto sent = send_input_all(batch, 4);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.failure().message,
              "SendInput inserted 0 of 4 events (Windows error: Access is denied. (os error 5))");
    EXPECT_EQ(sim_event_count(), 0u);
    // A later call that inserts nothing reports what the earlier calls inserted.
    sim_reset();
    sim_fail("SendInput", 0, 1, 1, 0);
    INPUT* first_half = batch;
    ASSERT_TRUE(send_input_all(first_half, 2).ok());
    auto second = send_input_all(batch, 4);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.failure().message,
              "SendInput inserted 0 of 4 events (Windows error: The operation completed successfully. (os error 0))");
}

TEST_F(SimDesktop, NothingToSendCallsNothing) {
    auto sent = send_input_all(nullptr, 0);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 0u);
    EXPECT_EQ(sim_call_count("SendInput"), 0u);
    // A count that SendInput's UINT cannot carry is refused before any call,
    // rather than truncated to a smaller batch.
    auto too_many = send_input_all(nullptr, size_t{1} << 32);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.failure().kind, ErrorKind::os);
    EXPECT_NE(too_many.failure().message.find("unsigned 32-bit count"), std::string::npos);
    EXPECT_EQ(sim_call_count("SendInput"), 0u);
}

TEST_F(SimDesktop, KeyEventsUseScanCodesAndMarkExtendedKeys) {
    struct Case {
        uint8_t vk, scan;
        uint32_t flags;
        uint16_t expected_scan;
        uint32_t expected_flags;
    } cases[] = {
#define KEYSTROKE_CASE(vk, scan, flags, expected_scan, expected_flags) {vk, scan, flags, expected_scan, expected_flags},
#include "cases/key_events.inc"
#undef KEYSTROKE_CASE
    };
    for (const Case& c : cases) {
        auto event = make_key_event(c.vk, c.scan, c.flags);
        ASSERT_TRUE(event.ok()) << int(c.vk);
        EXPECT_EQ(event->type, static_cast<DWORD>(INPUT_KEYBOARD));
        EXPECT_EQ(event->ki.wVk, 0);
        EXPECT_EQ(event->ki.wScan, c.expected_scan) << int(c.vk);
        EXPECT_EQ(event->ki.dwFlags, c.expected_flags) << int(c.vk);
    }
    uint64_t map_calls = sim_call_count("MapVirtualKeyA");
    ASSERT_TRUE(make_key_event(0x41, 0x1E, 0).ok());
    EXPECT_EQ(sim_call_count("MapVirtualKeyA"), map_calls) << "a given scan code needs no mapping";

    for (int vk : {0x01, 0x0A}) {
        auto event = make_key_event(static_cast<uint8_t>(vk), 0, 0);
        ASSERT_FALSE(event.ok());
        char expected[64];
        std::snprintf(expected, sizeof expected, "virtual key 0x%02X has no scan-code mapping", vk);
        EXPECT_EQ(event.failure().message, expected);
    }
}

TEST(ExtendedKeys, ExactlyTheListedCodes) {
    for (int vk = 0; vk < 256; ++vk) {
        bool expected = vk == 0x03 || (vk >= 0x21 && vk <= 0x2E) || (vk >= 0x5B && vk <= 0x5D) || vk == 0x6F ||
                        vk == 0x90 || vk == 0xA3 || vk == 0xA5;
        EXPECT_EQ(is_extended_key(static_cast<uint8_t>(vk)), expected) << vk;
    }
}

TEST_F(SimDesktop, WindowsErrorTexts) {
    EXPECT_EQ(win::os_error_text(0), "The operation completed successfully. (os error 0)");
    EXPECT_EQ(win::os_error_text(87), "The parameter is incorrect. (os error 87)");
    EXPECT_EQ(win::os_error_text(1400), "Invalid window handle. (os error 1400)");
    EXPECT_EQ(win::os_error_text(12345), "OS Error 12345 (FormatMessageW() returned error 317) (os error 12345)");
    // NTSTATUS values wrapped as HRESULTs come from ntdll's table.
    EXPECT_EQ(win::os_error_text(0xD0000022),
              "{Access Denied}\r\nA process has requested access to an object, but has not been granted those "
              "access rights. (os error -805306334)");
    sim_fail("FormatMessageW", 8, 0, 1, 0);
    EXPECT_EQ(win::os_error_text(5), "OS Error 5 (FormatMessageW() returned error 8) (os error 5)");
    EXPECT_EQ(win::call_failed("GetCursorPos", 5),
              "GetCursorPos failed (Windows error: Access is denied. (os error 5))");
}
