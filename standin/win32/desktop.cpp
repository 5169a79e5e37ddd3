// The simulated desktop: metrics, cursor, DPI awareness, SendInput and the
// event log.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "sim_state.h"
#include "sim_threads.h"

namespace sim {

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

Desktop& desktop() {
    static Desktop state = [] {
        Desktop d;
        return d;
    }();
    return state;
}

static std::vector<void (*)()>& reset_functions() {
    static std::vector<void (*)()> functions;
    return functions;
}

void on_reset(void (*reset_area)()) {
    std::lock_guard<std::mutex> guard(lock());
    reset_functions().push_back(reset_area);
}

static void reset_locked() {
    Desktop& d = desktop();
    d.metrics.clear();
    d.metrics[SM_CXSCREEN] = 1920;
    d.metrics[SM_CYSCREEN] = 1080;
    d.metrics[SM_XVIRTUALSCREEN] = 0;
    d.metrics[SM_YVIRTUALSCREEN] = 0;
    d.metrics[SM_CXVIRTUALSCREEN] = 1920;
    d.metrics[SM_CYVIRTUALSCREEN] = 1080;
    d.metrics[SM_CMONITORS] = 1;
    d.metrics[SM_SWAPBUTTON] = 0;
    d.cursor = POINT{960, 540};
    d.dpi_context_set = false;
    d.dpi_legacy_set = false;
    d.events.clear();
    d.events.shrink_to_fit();
    d.send_input_calls = 0;
    d.call_counts.clear();
    d.failures.clear();
    d.pixels.clear();
    d.monitors.clear();
    ++d.monitor_generation;
    resize_screen_locked();
    for (auto reset_area : reset_functions()) reset_area();
}

namespace {
struct Initialiser {
    Initialiser() {
        std::lock_guard<std::mutex> guard(lock());
        reset_locked();
    }
} initialiser;
}  // namespace

static int metric_locked(int index) {
    auto& metrics = desktop().metrics;
    auto it = metrics.find(index);
    return it == metrics.end() ? 0 : it->second;
}

LONG vd_left() { return metric_locked(SM_XVIRTUALSCREEN); }
LONG vd_top() { return metric_locked(SM_YVIRTUALSCREEN); }
LONG vd_width() { return metric_locked(SM_CXVIRTUALSCREEN); }
LONG vd_height() { return metric_locked(SM_CYVIRTUALSCREEN); }

void resize_screen_locked() {
    Desktop& d = desktop();
    int64_t w = std::max<LONG>(vd_width(), 0), h = std::max<LONG>(vd_height(), 0);
    // Cap the simulated screen at 16384 x 16384; larger desktops only exist as metrics.
    w = std::min<int64_t>(w, 16384);
    h = std::min<int64_t>(h, 16384);
    d.pixels.assign(static_cast<size_t>(w * h * 4), 0);
    for (size_t i = 3; i < d.pixels.size(); i += 4) d.pixels[i] = 0xFF;  // opaque black
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

thread_local bool in_hook_procedure = false;

bool take_failure_locked(const std::string& called, uint32_t* error_code, int64_t* value) {
    Desktop& d = desktop();
    // A hook procedure's own calls are counted, and fail, under "hook:{name}",
    // so that whether a hook is installed changes no other count.
    const std::string function = in_hook_procedure ? "hook:" + called : called;
    ++d.call_counts[function];
    auto it = d.failures.find(function);
    if (it == d.failures.end()) return false;
    FailureSpec& armed = it->second;
    if (armed.skip > 0) {
        --armed.skip;
        return false;
    }
    if (armed.times == 0) return false;
    --armed.times;
    if (error_code) *error_code = armed.error_code;
    if (value) *value = armed.value;
    return true;
}

// Maps a normalised coordinate (0..65535) back to a pixel of an axis the way
// Windows (and Wine) do: origin + floor(v * extent / 65536), truncating, so
// that a map that rounds instead lands some pixels one short here too.
static int64_t from_normalised(int64_t a, int64_t origin, int64_t extent) {
    if (extent <= 1) return origin;
    a = std::clamp<int64_t>(a, 0, 65535);
    return origin + a * extent / 65536;
}

// Where a mouse event puts the cursor: the new position of a move, clamped
// to the virtual desktop, or the current position for buttons and wheels.
static POINT mouse_target_locked(const MOUSEINPUT& mi) {
    Desktop& d = desktop();
    if ((mi.dwFlags & MOUSEEVENTF_MOVE) == 0) return d.cursor;
    int64_t x = d.cursor.x, y = d.cursor.y;
    if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
        if (mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) {
            x = from_normalised(mi.dx, vd_left(), vd_width());
            y = from_normalised(mi.dy, vd_top(), vd_height());
        } else {
            x = from_normalised(mi.dx, 0, metric_locked(SM_CXSCREEN));
            y = from_normalised(mi.dy, 0, metric_locked(SM_CYSCREEN));
        }
    } else {
        x += mi.dx;
        y += mi.dy;
    }
    int64_t right = static_cast<int64_t>(vd_left()) + std::max<LONG>(vd_width(), 1) - 1;
    int64_t bottom = static_cast<int64_t>(vd_top()) + std::max<LONG>(vd_height(), 1) - 1;
    return POINT{static_cast<LONG>(std::clamp<int64_t>(x, vd_left(), right)),
                 static_cast<LONG>(std::clamp<int64_t>(y, vd_top(), bottom))};
}

// The message a low-level mouse hook sees for an event: the move if it moves,
// else its first button or wheel action.
static WPARAM hook_message(DWORD flags) {
    static const struct {
        DWORD flag;
        WPARAM message;
    } actions[] = {
        {MOUSEEVENTF_MOVE, WM_MOUSEMOVE},     {MOUSEEVENTF_LEFTDOWN, WM_LBUTTONDOWN},
        {MOUSEEVENTF_LEFTUP, WM_LBUTTONUP},   {MOUSEEVENTF_RIGHTDOWN, WM_RBUTTONDOWN},
        {MOUSEEVENTF_RIGHTUP, WM_RBUTTONUP},  {MOUSEEVENTF_MIDDLEDOWN, WM_MBUTTONDOWN},
        {MOUSEEVENTF_MIDDLEUP, WM_MBUTTONUP}, {MOUSEEVENTF_XDOWN, WM_XBUTTONDOWN},
        {MOUSEEVENTF_XUP, WM_XBUTTONUP},      {MOUSEEVENTF_WHEEL, WM_MOUSEWHEEL},
        {MOUSEEVENTF_HWHEEL, WM_MOUSEHWHEEL},
    };
    for (const auto& action : actions)
        if (flags & action.flag) return action.message;
    return WM_MOUSEMOVE;
}

static void record_locked(const INPUT& input, uint64_t call, uint64_t time_ns, bool apply) {
    sim_event e{};
    e.call = call;
    e.type = input.type;
    if (input.type == INPUT_MOUSE) {
        e.dx = input.mi.dx;
        e.dy = input.mi.dy;
        e.mouse_data = input.mi.mouseData;
        e.flags = input.mi.dwFlags;
        if (apply) desktop().cursor = mouse_target_locked(input.mi);
    } else if (input.type == INPUT_KEYBOARD) {
        e.flags = input.ki.dwFlags;
        e.vk = input.ki.wVk;
        e.scan = input.ki.wScan;
    }
    e.time_ns = time_ns;
    desktop().events.push_back(e);
}

// SendInput calls insert their events one call after the other, never
// interleaved, even while one of them waits for the hook threads.
static std::mutex& input_order() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace sim

using namespace sim;

extern "C" {

void sim_reset(void) {
    std::lock_guard<std::mutex> guard(lock());
    reset_locked();
}

void sim_set_virtual_desktop(int32_t left, int32_t top, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> guard(lock());
    drop_monitors_locked();
    auto& m = desktop().metrics;
    m[SM_XVIRTUALSCREEN] = left;
    m[SM_YVIRTUALSCREEN] = top;
    m[SM_CXVIRTUALSCREEN] = width;
    m[SM_CYVIRTUALSCREEN] = height;
    resize_screen_locked();
}

void sim_set_primary_size(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> guard(lock());
    drop_monitors_locked();
    desktop().metrics[SM_CXSCREEN] = width;
    desktop().metrics[SM_CYSCREEN] = height;
}

void sim_set_metric(int32_t index, int32_t value) {
    std::lock_guard<std::mutex> guard(lock());
    desktop().metrics[index] = value;
    if (index >= SM_XVIRTUALSCREEN && index <= SM_CYVIRTUALSCREEN) resize_screen_locked();
}

void sim_set_cursor(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> guard(lock());
    desktop().cursor = POINT{x, y};
}

uint64_t sim_event_count(void) {
    std::lock_guard<std::mutex> guard(lock());
    return desktop().events.size();
}

int sim_get_event(uint64_t index, struct sim_event* out) {
    std::lock_guard<std::mutex> guard(lock());
    auto& events = desktop().events;
    if (out == nullptr || index >= events.size()) return -1;
    *out = events[static_cast<size_t>(index)];
    return 0;
}

uint64_t sim_call_count(const char* function) {
    std::lock_guard<std::mutex> guard(lock());
    auto& counts = desktop().call_counts;
    auto it = counts.find(function ? function : "");
    return it == counts.end() ? 0 : it->second;
}

void sim_fail(const char* function, uint32_t error_code, uint32_t skip, uint32_t times, int64_t value) {
    std::lock_guard<std::mutex> guard(lock());
    desktop().failures[function ? function : ""] = FailureSpec{error_code, skip, times, value};
}

int sim_take_failure(const char* function, uint32_t* error_code, int64_t* value) {
    std::lock_guard<std::mutex> guard(lock());
    return take_failure_locked(function ? function : "", error_code, value) ? 1 : 0;
}

UINT WINAPI SendInput(UINT cInputs, LPINPUT pInputs, int cbSize) {
    std::lock_guard<std::mutex> order(input_order());
    Call call("SendInput");
    const uint64_t number = ++desktop().send_input_calls;
    if (cbSize != static_cast<int>(sizeof(INPUT)) || cInputs == 0 || pInputs == nullptr)
        return call.fail(UINT{0}, ERROR_INVALID_PARAMETER);
    // A failing call still inserts the armed number of events.
    const UINT accept = call.failing ? static_cast<UINT>(std::clamp<int64_t>(call.value, 0, cInputs)) : cInputs;
    for (UINT i = 0; i < accept; ++i) {
        const INPUT& input = pInputs[i];
        const uint64_t accepted_ns = monotonic_ns();
        bool apply = true;
        if (input.type == INPUT_MOUSE && mouse_hooks_installed()) {
            MSLLHOOKSTRUCT info{};
            info.pt = mouse_target_locked(input.mi);
            info.mouseData = input.mi.mouseData;
            info.flags = LLMHF_INJECTED;
            info.time = static_cast<DWORD>(accepted_ns / 1000000);
            info.dwExtraInfo = input.mi.dwExtraInfo;
            // The hook procedures read the desktop themselves (GetSystemMetrics
            // takes lock()), so the lock is not held while they run.
            call.release();
            apply = run_mouse_hooks(hook_message(input.mi.dwFlags), info);
            call.reacquire();
        }
        record_locked(input, number, accepted_ns, apply);
    }
    if (call.failing) return call.fail(accept);
    return accept;
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    Call call("GetCursorPos");
    if (lpPoint == nullptr) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    if (call.failing) return call.fail(FALSE);
    *lpPoint = desktop().cursor;
    return TRUE;
}

int WINAPI GetSystemMetrics(int nIndex) {
    Call call("GetSystemMetrics");
    if (call.failing) return 0;  // GetSystemMetrics reports failures by 0 alone, no last error
    return metric_locked(nIndex);
}

BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
    Call call("SetProcessDpiAwarenessContext");
    if (call.failing) return call.fail(FALSE);
    const intptr_t context = reinterpret_cast<intptr_t>(value);
    if (context > -1 || context < -5) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    // Windows refuses to change a process's awareness once it was set.
    if (desktop().dpi_context_set || desktop().dpi_legacy_set) return call.fail(FALSE, ERROR_ACCESS_DENIED);
    desktop().dpi_context_set = true;
    return TRUE;
}

BOOL WINAPI SetProcessDPIAware(void) {
    Call call("SetProcessDPIAware");
    if (call.failing) return call.fail(FALSE);
    desktop().dpi_legacy_set = true;
    return TRUE;
}

}  // extern "C"
