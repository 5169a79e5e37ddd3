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
};

std::mutex& lock();
Desktop& desktop();  // only with lock() held

// With lock() held: counts a call of `function` and tells whether it must
// fail now. On failure the armed error code and value are stored in the
// out-parameters (the caller sets the thread's last error).
bool take_failure_locked(const std::string& function, uint32_t* error_code, int64_t* value);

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

}  // namespace sim
