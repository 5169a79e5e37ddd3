// The monotonic clock (the performance counter) and the precise wait used
// between the steps of a smooth movement.
#pragma once

#include <cstdint>
#include <optional>

namespace rc::input {

// A non-negative span of time: whole seconds and 0..999,999,999 nanoseconds.
struct Duration {
    uint64_t seconds = 0;
    uint32_t nanos = 0;

    bool is_zero() const { return seconds == 0 && nanos == 0; }
    friend bool operator==(const Duration&, const Duration&) = default;
};

// Seconds as a Duration: values below 2^-31 s (negative ones included) give
// zero, all others are rounded to the nearest nanosecond, ties to even.
// Empty for 2^64 s or more and for NaN.
std::optional<Duration> duration_from_seconds(double seconds);

// The performance counter and its frequency. Windows documents both as never
// failing since XP, so a failure is an internal fault.
int64_t performance_counter();
int64_t performance_frequency();

// Counter ticks for a duration, rounded up so that a deadline built from it
// is never early; empty when the count does not fit the counter's range.
std::optional<int64_t> duration_to_ticks(const Duration& duration, int64_t frequency);

// A positive tick count as a Duration, rounded up to the next nanosecond.
Duration ticks_to_duration(int64_t ticks, int64_t frequency);

// Sleeps for `duration` on a high-resolution waitable timer; where that
// timer cannot be created, set or waited on, falls back to Sleep with the
// time rounded up to milliseconds, plus one more millisecond if the clock
// shows that Sleep returned early. A zero duration is Sleep(0).
void wait_for(const Duration& duration);

// The fallback of wait_for on its own: Sleep for the duration rounded up to
// milliseconds, then Sleep(1) if the clock shows it returned early.
void sleep_fallback(const Duration& duration);

}  // namespace rc::input
