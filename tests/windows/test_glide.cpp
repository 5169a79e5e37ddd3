// A smooth glide through the real SendInput, watched by a real low-level
// mouse hook, and the timer calls it rests on.
#include <string>
#include <vector>

#include "check.h"
#include "hook_recorder.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/input/smooth.h"
#include "win/input/waitable_timer.h"

using namespace rc::input;

namespace {

// Positions of injected moves, passed on down the hook chain.
bool pick_injected_move(WPARAM wparam, LPARAM lparam, POINT& out) {
    const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    // Movement of a physical mouse lacks the injected flag and is dropped here, so it cannot add
    // to the count of steps the glide test compares.
    if (wparam != WM_MOUSEMOVE || !(event->flags & LLMHF_INJECTED)) return false;
    out = event->pt;
    return true;
}

// Multiplying before dividing keeps the fraction of a second that integer division would drop. The
// product fits in 64 bits up to about 9.2e9 ticks, which at a 10 MHz counter is some 15 minutes,
// far longer than these tests measure.
int64_t elapsed_ns(int64_t since) { return (performance_counter() - since) * 1000000000 / performance_frequency(); }

}  // namespace

WT_TEST(glide_events_arrive_in_order_and_end_on_the_target) {
    auto metrics = read_desktop_metrics();
    WT_REQUIRE(metrics.ok());
    // Start from a known pixel: an immediate move.
    WT_REQUIRE(move_to_smooth(100, 200, 0.0, 1).ok());
    POINT cursor{};
    // The cursor must have arrived before the hook is installed, or the positioning move could be
    // recorded as an extra first step.
    WT_REQUIRE(wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == 100 && cursor.y == 200; }));

    wt::HookRecorder<POINT> recorder(WH_MOUSE_LL, pick_injected_move, false);
    WT_REQUIRE(recorder.hooked());
    const int64_t started = performance_counter();
    WT_REQUIRE(move_to_smooth(500, 400, 0.2, 20).ok());
    WT_CHECK_MSG(elapsed_ns(started) >= 200000000, "the glide took " + std::to_string(elapsed_ns(started)) + " ns");
    // A timeout is not checked here, because the exact size comparison below fails on missing
    // steps as well as on surplus ones.
    wt::wait_until([&] { return recorder.records().size() >= 20; });
    const auto moves = recorder.records();
    WT_REQUIRE(moves.size() == 20);
    // The 400 by 200 pixel path in 20 steps gives 20 and 10 pixels a step: i = 0 expects (120,
    // 210) and i = 19 expects (500, 400), the target itself.
    for (size_t i = 0; i < moves.size(); ++i) {
        // Step i+1 of 20 from (100, 200) to (500, 400).
        const LONG x = static_cast<LONG>(100 + 20 * (i + 1)), y = static_cast<LONG>(200 + 10 * (i + 1));
        WT_CHECK_MSG(moves[i].x == x && moves[i].y == y, "step " + std::to_string(i + 1) + " at (" +
                                                             std::to_string(moves[i].x) + ", " +
                                                             std::to_string(moves[i].y) + "), expected (" +
                                                             std::to_string(x) + ", " + std::to_string(y) + ")");
    }
    // A low-level hook runs before the system applies the move, so the cursor may still lag behind
    // the last record and is polled.
    WT_CHECK(wt::wait_until([&] { return GetCursorPos(&cursor) && cursor.x == 500 && cursor.y == 400; }));
}

WT_TEST(timer_periods_and_waits) {
    WT_CHECK_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    WT_CHECK_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    // A refused period sets nothing, so it needs no matching timeEndPeriod.
    WT_CHECK_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));

    // The high-resolution waitable timer exists here and is what wait_for uses.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x2, TIMER_ALL_ACCESS);
    WT_CHECK_MSG(timer != nullptr, "CreateWaitableTimerExW error " + std::to_string(GetLastError()));
    if (timer != nullptr) CloseHandle(timer);

    const struct {
        const char* name;
        void (*wait)(const Duration&);
    } ways[] = {{"wait_for", wait_for}, {"sleep_fallback", sleep_fallback}};
    for (const auto& way : ways) {
        const int64_t started = performance_counter();
        way.wait(Duration{0, 15000000});
        const int64_t waited = elapsed_ns(started);
        WT_CHECK_MSG(waited >= 15000000, std::string(way.name) + " waited " + std::to_string(waited) + " ns");
        // The upper bound is loose to tolerate scheduling delays on a busy machine, while still
        // catching a wait of the wrong magnitude.
        WT_CHECK_MSG(waited < 1000000000, std::string(way.name) + " waited " + std::to_string(waited) + " ns");
    }
}
