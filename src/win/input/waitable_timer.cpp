#include "win/input/waitable_timer.h"

#include <windows.h>

#include <cmath>
#include <limits>

#include "common/fault.h"

// Windows 10 1803 and later know this flag; older SDK and mingw-w64 headers lack it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace rc::input {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr int64_t kHundredNsPerSecond = 10000000;
// Longest single Sleep: INFINITE (0xFFFFFFFF) would never return.
constexpr DWORD kLongestSleepMs = 0xFFFFFFFE;

// ceil(a * b / c) for a < c, exactly, without a 128-bit type: binary long
// multiplication keeps the running remainder below c.
uint64_t mul_div_ceil(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t quotient = 0, remainder = 0;
    for (int bit = 63; bit >= 0; --bit) {
        quotient <<= 1;
        // remainder < c <= 2^63, so doubling cannot overflow.
        remainder <<= 1;
        if (remainder >= c) ++quotient, remainder -= c;
        if ((b >> bit) & 1) {
            remainder += a;  // < 2c
            if (remainder >= c) ++quotient, remainder -= c;
        }
    }
    return quotient + (remainder != 0 ? 1 : 0);
}

}  // namespace

void sleep_fallback(const Duration& duration) {
    const int64_t started = performance_counter();
    uint64_t ms = duration.nanos / 1000000 + (duration.nanos % 1000000 != 0 ? 1 : 0);
    if (duration.seconds > (kLongestSleepMs - ms) / 1000) {
        ms = kLongestSleepMs;
    } else {
        ms += duration.seconds * 1000;
    }
    Sleep(static_cast<DWORD>(ms));
    // Sleep may return up to a timer tick early at a coarse resolution.
    auto wanted = duration_to_ticks(duration, performance_frequency());
    if (wanted && performance_counter() - started < *wanted) Sleep(1);
}

std::optional<Duration> duration_from_seconds(double seconds) {
    if (std::isnan(seconds)) return std::nullopt;
    if (!(seconds >= 0x1p-31)) return Duration{};
    if (seconds >= 0x1p64) return std::nullopt;
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;  // exact
    // scaled + error is exactly fraction * 1e9.
    const double scaled = fraction * 1e9;
    const double error = std::fma(fraction, 1e9, -scaled);
    const double floor_scaled = std::floor(scaled);
    const double part = scaled - floor_scaled;  // exact, in [0, 1)
    Duration out{static_cast<uint64_t>(whole), static_cast<uint32_t>(floor_scaled)};
    bool up;
    if (part < 0.25) {
        up = false;  // |error| is far below 0.25
    } else if (part > 0.75) {
        up = true;
    } else {
        const double above_half = part - 0.5;  // exact for part in [0.25, 0.75]
        up = above_half > -error || (above_half == -error && (out.nanos & 1) != 0);
    }
    if (up && ++out.nanos == kNanosPerSecond) {
        // Only fractions of numbers below 2^53 reach here: no overflow.
        out.nanos = 0;
        ++out.seconds;
    }
    return out;
}

int64_t performance_counter() {
    LARGE_INTEGER now;
    if (!QueryPerformanceCounter(&now)) internal_fault("QueryPerformanceCounter failed");
    return now.QuadPart;
}

int64_t performance_frequency() {
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        internal_fault("QueryPerformanceFrequency failed");
    return frequency.QuadPart;
}

std::optional<int64_t> duration_to_ticks(const Duration& duration, int64_t frequency) {
    const uint64_t f = static_cast<uint64_t>(frequency);
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (duration.seconds > max / f) return std::nullopt;
    const uint64_t whole = duration.seconds * f;
    const uint64_t part = mul_div_ceil(duration.nanos, f, kNanosPerSecond);  // <= f
    if (part > max - whole) return std::nullopt;
    return static_cast<int64_t>(whole + part);
}

Duration ticks_to_duration(int64_t ticks, int64_t frequency) {
    const uint64_t t = static_cast<uint64_t>(ticks), f = static_cast<uint64_t>(frequency);
    Duration out{t / f, static_cast<uint32_t>(mul_div_ceil(t % f, kNanosPerSecond, f))};
    if (out.nanos == kNanosPerSecond) {
        out.nanos = 0;
        ++out.seconds;
    }
    return out;
}

void wait_for(const Duration& duration) {
    if (duration.is_zero()) {
        Sleep(0);
        return;
    }
    bool waited = false;
    // SetWaitableTimer counts 100-ns units, negative for a relative time.
    if (duration.seconds <=
        static_cast<uint64_t>((std::numeric_limits<int64_t>::max() - duration.nanos / 100) / kHundredNsPerSecond)) {
        HANDLE timer =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (timer != nullptr) {
            LARGE_INTEGER due;
            due.QuadPart = -(static_cast<int64_t>(duration.seconds) * kHundredNsPerSecond +
                             static_cast<int64_t>(duration.nanos / 100));
            waited = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                     WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
            CloseHandle(timer);
        }
    }
    if (!waited) sleep_fallback(duration);
}

}  // namespace rc::input
