#include "win/input/smooth.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/input/waitable_timer.h"
#include "win/os_error.h"

namespace rc::input {

namespace {

constexpr UINT kMovementPeriodMs = 1;

Status send_move(const DesktopMetrics& metrics, int32_t x, int32_t y) {
    auto point = absolute_point(metrics, x, y);
    if (!point) return std::move(point).failure();
    INPUT event = make_mouse_event(point->x, point->y, 0, MOUSEEVENTF_MOVE | kAbsoluteVirtualDesk);
    auto sent = send_input_all(&event, 1);
    if (!sent) return std::move(sent).failure();
    return {};
}

}  // namespace

TimerResolutionRequest::TimerResolutionRequest() : raised_(timeBeginPeriod(kMovementPeriodMs) == TIMERR_NOERROR) {}

TimerResolutionRequest::~TimerResolutionRequest() {
    if (raised_) timeEndPeriod(kMovementPeriodMs);
}

int32_t step_coordinate(int32_t from, int32_t to, double t) {
    // std::round takes halves away from zero.
    const double position = std::round((static_cast<double>(to) - static_cast<double>(from)) * t + from);
    if (std::isnan(position)) return 0;
    return static_cast<int32_t>(std::clamp(position, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                           static_cast<double>(std::numeric_limits<int32_t>::max())));
}

Status move_to_smooth(int32_t x, int32_t y, double duration, uint32_t steps) {
    if (!std::isfinite(duration)) return os_error("movement duration must be finite");
    if (!(duration > 0) || steps < 2) {
        auto metrics = read_desktop_metrics();
        if (!metrics) return std::move(metrics).failure();
        return send_move(*metrics, x, y);
    }

    POINT start{};
    if (!GetCursorPos(&start)) return os_error(win::call_failed_last_error("GetCursorPos"));
    auto metrics = read_desktop_metrics();
    if (!metrics) return std::move(metrics).failure();
    auto total = duration_from_seconds(duration);
    if (!total) return os_error("movement duration is outside the supported timer range");

    const int64_t frequency = performance_frequency();
    const int64_t start_ticks = performance_counter();
    TimerResolutionRequest resolution;
    const double total_seconds = static_cast<double>(total->seconds) + total->nanos / 1e9;
    // A 64-bit counter: with a 32-bit one, i <= UINT32_MAX never ends the loop.
    for (uint64_t i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        // Every deadline counts from the one start instant, so a late step
        // does not push back the steps after it.
        auto offset = duration_from_seconds(total_seconds * t);
        auto ticks = offset ? duration_to_ticks(*offset, frequency) : std::nullopt;
        if (!ticks || *ticks > std::numeric_limits<int64_t>::max() - start_ticks)
            return os_error("timer deadline overflow");
        const int64_t deadline = start_ticks + *ticks;
        const int64_t now = performance_counter();
        if (deadline > now) wait_for(ticks_to_duration(deadline - now, frequency));
        Status sent = send_move(*metrics, step_coordinate(start.x, x, t), step_coordinate(start.y, y, t));
        if (!sent) return sent;
    }
    return {};
}

}  // namespace rc::input
