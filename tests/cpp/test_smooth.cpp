#include <cmath>
#include <limits>

#include "common/fault.h"
#include "sim_fixture.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/input/smooth.h"
#include "win/input/waitable_timer.h"

using namespace rc;
using namespace rc::input;

namespace {

// The absolute move that set_cursor_pos would send for a pixel on the current desktop.
std::pair<int32_t, int32_t> normalised(int32_t x, int32_t y) {
    auto metrics = read_desktop_metrics();
    EXPECT_TRUE(metrics.ok());
    auto point = absolute_point(*metrics, x, y);
    EXPECT_TRUE(point.ok());
    return {point->x, point->y};
}

uint64_t now_ns() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart) * 100;
}

}  // namespace

TEST(DurationFromSeconds, RoundsToTheNearestNanosecondTiesToEven) {
    struct Case {
        double seconds;
        uint64_t expected_seconds;
        uint32_t expected_nanos;
    } cases[] = {
        {0.5, 0, 500000000},
        {1e-9, 0, 1},
        {1.5e-9, 0, 1},           // the double lies just below 1.5 ns
        {2.0, 2, 0},
        {0x1p-31, 0, 0},           // 0.47 ns
        {0x1p-32, 0, 0},           // below 2^-31: zero by rule
        {-1.0, 0, 0},
        {0x1p-10, 0, 976562},      // exactly 976562.5 ns: tie to even
        {0x3p-10, 0, 2929688},     // exactly 2929687.5 ns: tie to even
        {0.9999999996, 1, 0},      // rounding carries into the seconds
        {1234.000000001, 1234, 1},
        {0x1p64 - 2048, 18446744073709549568ull, 0},
    };
    for (const Case& c : cases) {
        auto d = duration_from_seconds(c.seconds);
        ASSERT_TRUE(d.has_value()) << c.seconds;
        EXPECT_EQ(d->seconds, c.expected_seconds) << std::hexfloat << c.seconds;
        EXPECT_EQ(d->nanos, c.expected_nanos) << std::hexfloat << c.seconds;
    }
    for (double out_of_range : {0x1p64, 1e300, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(duration_from_seconds(out_of_range).has_value()) << out_of_range;
}

TEST(CounterTicks, RoundUpSoThatDeadlinesAreNeverEarly) {
    EXPECT_EQ(duration_to_ticks({1, 1}, 10000000), 10000001);
    EXPECT_EQ(duration_to_ticks({0, 100}, 10000000), 1);
    EXPECT_EQ(duration_to_ticks({0, 0}, 10000000), 0);
    EXPECT_EQ(duration_to_ticks({1, 0}, 3), 3);
    EXPECT_EQ(duration_to_ticks({0, 1}, 3000000000), 3);
    const uint64_t max_seconds = std::numeric_limits<int64_t>::max() / 10000000;
    EXPECT_TRUE(duration_to_ticks({max_seconds, 0}, 10000000).has_value());
    EXPECT_FALSE(duration_to_ticks({max_seconds + 1, 0}, 10000000).has_value());
    EXPECT_FALSE(duration_to_ticks({max_seconds, 999999999}, 10000000).has_value());

    EXPECT_EQ(ticks_to_duration(10000001, 10000000), (Duration{1, 100}));
    EXPECT_EQ(ticks_to_duration(1, 3), (Duration{0, 333333334}));
    EXPECT_EQ(ticks_to_duration(std::numeric_limits<int64_t>::max(), 10000000), (Duration{922337203685, 477580700}));
}

TEST(StepCoordinate, RoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        int32_t from, to;
        double t;
        int32_t expected;
    } cases[] = {
        {0, 3, 0.5, 2},
        {0, -3, 0.5, -2},
        {0, 1, 0.5, 1},
        {1, 0, 0.5, 1},
        {10, 10, 0.3, 10},
        {0, 500, 0.2, 100},
        {-7, 7, 1.0, 7},
        {INT32_MIN, INT32_MAX, 1.0, INT32_MAX},
        {INT32_MAX, INT32_MIN, 0.5, -1},  // -0.5, away from zero
    };
    for (const Case& c : cases)
        EXPECT_EQ(step_coordinate(c.from, c.to, c.t), c.expected) << c.from << "->" << c.to << " at " << c.t;
    EXPECT_EQ(step_coordinate(0, 10, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST_F(SimDesktop, AGlideSendsEvenlySpacedStepsFromOneStartInstant) {
    sim_set_cursor(0, 0);
    const uint64_t before = now_ns();
    ASSERT_TRUE(move_to_smooth(500, 300, 0.05, 5).ok());
    auto log = events();
    ASSERT_EQ(log.size(), 5u);
    for (uint64_t i = 0; i < 5; ++i) {
        auto [dx, dy] = normalised(static_cast<int32_t>(100 * (i + 1)), static_cast<int32_t>(60 * (i + 1)));
        EXPECT_EQ(log[i].dx, dx) << "step " << i + 1;
        EXPECT_EQ(log[i].dy, dy) << "step " << i + 1;
        EXPECT_EQ(log[i].flags, 0xC001u);
        EXPECT_EQ(log[i].call, i + 1) << "one SendInput call per step";
        // Never before its deadline (start instant + i/steps of the duration).
        EXPECT_GE(log[i].time_ns - before, (i + 1) * 10000000) << "step " << i + 1;
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 500);
    EXPECT_EQ(cursor.y, 300);
    EXPECT_EQ(sim_call_count("timeBeginPeriod"), 1u);
    EXPECT_EQ(sim_call_count("timeEndPeriod"), 1u);
    EXPECT_EQ(sim_kernel_handles_open(), 0u) << "every waitable timer is closed";
}

TEST_F(SimDesktop, ImmediateMovesSendOneEventAndLeaveTheTimerResolutionAlone) {
    struct Case {
        double duration;
        uint32_t steps;
    } cases[] = {{0.0, 10}, {-0.0, 10}, {-1.0, 10}, {1.0, 1}, {1.0, 0}, {1e300, 1}};
    for (const Case& c : cases) {
        sim_reset();
        ASSERT_TRUE(move_to_smooth(100, 200, c.duration, c.steps).ok()) << c.duration << " " << c.steps;
        auto log = events();
        ASSERT_EQ(log.size(), 1u) << c.duration << " " << c.steps;
        auto [dx, dy] = normalised(100, 200);
        EXPECT_EQ(log[0].dx, dx);
        EXPECT_EQ(log[0].dy, dy);
        EXPECT_EQ(log[0].flags, 0xC001u);
        EXPECT_EQ(sim_call_count("timeBeginPeriod"), 0u);
        EXPECT_EQ(sim_call_count("GetCursorPos"), 0u);
    }
}

TEST_F(SimDesktop, RefusedDurationsSendNothing) {
    struct Case {
        double duration;
        uint32_t steps;
        const char* message;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 1, "movement duration must be finite"},
        {std::numeric_limits<double>::infinity(), 10, "movement duration must be finite"},
        {-std::numeric_limits<double>::infinity(), 0, "movement duration must be finite"},
        {1e300, 10, "movement duration is outside the supported timer range"},
        {0x1p64, 2, "movement duration is outside the supported timer range"},
        // The first deadline lies beyond the performance counter's range.
        {1e18, 2, "timer deadline overflow"},
    };
    for (const Case& c : cases) {
        sim_reset();
        Status moved = move_to_smooth(1, 2, c.duration, c.steps);
        ASSERT_FALSE(moved.ok()) << c.duration;
        EXPECT_EQ(moved.failure().kind, ErrorKind::os);
        EXPECT_EQ(moved.failure().message, c.message);
        EXPECT_EQ(sim_call_count("SendInput"), 0u) << c.duration;
        EXPECT_EQ(sim_call_count("timeBeginPeriod"), sim_call_count("timeEndPeriod")) << c.duration;
        EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "the resolution was restored";
    }
}

TEST_F(SimDesktop, AFailureInTheMiddleKeepsTheStepsSentAndRestoresTheResolution) {
    sim_set_cursor(0, 0);
    sim_fail("SendInput", 5, 2, 1, 0);
    Status moved = move_to_smooth(400, 400, 0.02, 4);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.failure().message,
              "SendInput inserted 0 of 1 events (Windows error: Access is denied. (os error 5))");
    EXPECT_EQ(events().size(), 2u);
    POINT cursor{};
    GetCursorPos(&cursor);
    EXPECT_EQ(cursor.x, 200);
    EXPECT_EQ(cursor.y, 200);
    EXPECT_EQ(sim_call_count("timeEndPeriod"), 1u);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));

    // An internal fault (the counter failing after the start) also restores it.
    sim_reset();
    sim_fail("QueryPerformanceCounter", 0, 2, 1, 0);
    EXPECT_THROW((void)move_to_smooth(400, 400, 0.02, 4), InternalFaultError);
    EXPECT_EQ(sim_call_count("timeBeginPeriod"), 1u);
    EXPECT_EQ(sim_call_count("timeEndPeriod"), 1u);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

TEST_F(SimDesktop, ResolutionIsRestoredOnlyIfItWasRaised) {
    sim_fail("timeBeginPeriod", 0, 0, 1, 0);
    ASSERT_TRUE(move_to_smooth(10, 10, 0.004, 2).ok());
    EXPECT_EQ(sim_call_count("timeEndPeriod"), 0u);
    EXPECT_EQ(events().size(), 2u);

    // A caller's own request survives a movement's begin and end.
    sim_reset();
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    ASSERT_TRUE(move_to_smooth(10, 10, 0.004, 2).ok());
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

TEST_F(SimDesktop, StartFailuresStopBeforeAnythingIsSent) {
    sim_fail("GetCursorPos", 5, 0, 1, 0);
    Status moved = move_to_smooth(1, 1, 0.01, 2);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.failure().message, "GetCursorPos failed (Windows error: Access is denied. (os error 5))");

    sim_reset();
    sim_set_virtual_desktop(0, 0, 0, 1080);
    moved = move_to_smooth(1, 1, 0.01, 2);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.failure().message, "invalid virtual desktop metrics: left=0, top=0, width=0, height=1080");
    EXPECT_EQ(sim_call_count("SendInput"), 0u);
    EXPECT_EQ(sim_call_count("timeBeginPeriod"), 0u);
}

TEST_F(SimDesktop, WaitsFallBackToSleepWhereTheTimerFails) {
    const Duration five_ms{0, 5000000};
    struct Case {
        const char* failing;  // nothing when null
        bool sleep_returns_early;
        uint64_t timers, sleeps;
    } cases[] = {
        {nullptr, false, 1, 0},
        {"CreateWaitableTimerExW", false, 1, 1},
        {"SetWaitableTimer", false, 1, 1},
        {"WaitForSingleObject", false, 1, 1},
        // Sleep coming back before the time asked for costs one more Sleep(1).
        {"CreateWaitableTimerExW", true, 1, 2},
    };
    for (const Case& c : cases) {
        sim_reset();
        if (c.failing) sim_fail(c.failing, 6, 0, 1, 0);
        if (c.sleep_returns_early) sim_fail("Sleep", 0, 0, 1, 0);
        const uint64_t before = now_ns();
        wait_for(five_ms);
        const uint64_t waited = now_ns() - before;
        const char* label = c.failing ? c.failing : "no failure";
        EXPECT_EQ(sim_call_count("CreateWaitableTimerExW"), c.timers) << label;
        EXPECT_EQ(sim_call_count("Sleep"), c.sleeps) << label;
        EXPECT_EQ(sim_kernel_handles_open(), 0u) << label;
        if (!c.sleep_returns_early) {
            EXPECT_GE(waited, 5000000u) << label;
        }
    }
    sim_reset();
    wait_for(Duration{});
    EXPECT_EQ(sim_call_count("Sleep"), 1u) << "a zero wait is Sleep(0)";
    EXPECT_EQ(sim_call_count("CreateWaitableTimerExW"), 0u);
}
