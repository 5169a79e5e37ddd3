// Shared state of the simulated desktop. Every entry point takes the one
// mutex for as long as it reads or changes the state.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {

struct FailureSpec {
    uint32_t error_code = 0;
    uint32_t skip = 0;
    uint32_t times = 0;
    int64_t value = 0;
};

struct Desktop {
    std::map<int, int> metrics;  // GetSystemMetrics values by index
    POINT cursor{960, 540};
    bool dpi_context_set = false;
    bool dpi_legacy_set = false;
    std::vector<sim_event> events;
    uint64_t send_input_calls = 0;
    std::map<std::string, uint64_t> call_counts;
    std::map<std::string, FailureSpec> failures;
    std::vector<uint8_t> pixels;  // BGRA of the virtual desktop, rows top-down
    // The layout of sim_set_monitors; empty: one monitor on the primary display.
    std::vector<sim_monitor> monitors;
    // Part of every monitor handle; a new layout (or a reset) makes the old
    // handles stale. Never reset.
    uint64_t monitor_generation = 1;
};

std::mutex& lock();
Desktop& desktop();  // only with lock() held

// With lock() held: counts a call of `function` and tells whether it must
// fail now. On failure the armed error code and value are stored in the
// out-parameters (the caller sets the thread's last error).
bool take_failure_locked(const std::string& function, uint32_t* error_code, int64_t* value);

// The prologue of every simulated entry point:
//
//     Call call("GetCursorPos");
//     if (call.failing) return call.fail(FALSE);
//
// It takes lock(), counts the call (as "hook:{function}" inside a low-level
// hook procedure) and takes a failure armed with sim_fail. The lock stays
// held until release(), fail() or the end of the scope, so the entry point
// reads and changes the desktop under it; one that blocks, or calls out to
// hook procedures, releases it first. fail() releases the lock before it
// sets the thread's last error, as Windows sets it last.
class Call {
  public:
    explicit Call(const char* function) : guard_(lock()) { failing = take_failure_locked(function, &code, &value); }

    bool failing = false;
    uint32_t code = 0;   // the armed error code, when failing
    int64_t value = 0;   // the armed value (SendInput: the events still inserted)

    // Returns `result` with the thread's last error set to `error` (by
    // default the armed code), the lock released first.
    template <class T>
    T fail(T result) {
        return fail(result, code);
    }
    template <class T>
    T fail(T result, DWORD error) {
        release();
        SetLastError(error);
        return result;
    }
    void release() {
        if (guard_.owns_lock()) guard_.unlock();
    }
    void reacquire() { guard_.lock(); }

  private:
    std::unique_lock<std::mutex> guard_;
};

// With lock() held: the virtual desktop rectangle.
LONG vd_left();
LONG vd_top();
LONG vd_width();
LONG vd_height();

uint64_t monotonic_ns();

// Registers a function that sim_reset calls (with lock() held) to reset the
// state of one simulated area. Call from a static initialiser.
void on_reset(void (*reset_area)());

// Keeps the simulated screen buffer sized to the virtual desktop; call with
// lock() held after the virtual desktop changed.
void resize_screen_locked();

// With lock() held: back to the one monitor on the primary display, if a
// layout was set (sim_set_virtual_desktop, sim_set_primary_size, reset).
void drop_monitors_locked();

// With lock() held: the system DPI (GetDeviceCaps LOGPIXELSX): the primary
// monitor's.
uint32_t system_dpi_locked();

}  // namespace sim
