#include "win/display/monitors.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include "common/fault.h"
#include "common/utf16.h"
#include "win/os_error.h"

namespace rc::display {

namespace {

// shcore.dll's GetDpiForMonitor, declared by shellscalingapi.h on Windows
// 8.1 and later; looked up at run time, so that the module still loads where
// it is missing. The DPI type is an enumeration, passed as an int.
using GetDpiForMonitorFunction = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI

std::mutex lookup_mutex;
std::atomic<GetDpiForMonitorFunction> dpi_function{nullptr};

// The function, or null where shcore.dll or its entry point is missing. A
// library found stays loaded for the process's life; a failed lookup is
// tried again by the next call.
GetDpiForMonitorFunction find_dpi_function() {
    if (auto found = dpi_function.load(std::memory_order_acquire)) return found;
    std::lock_guard lock(lookup_mutex);
    if (auto found = dpi_function.load(std::memory_order_acquire)) return found;
    // Only System32 is searched, so that a planted copy elsewhere is never
    // loaded. Before Windows 8 the flag itself may be refused.
    const WideString name = ascii_to_wide("shcore.dll");
    HMODULE shcore = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore == nullptr) return nullptr;
    FARPROC entry = GetProcAddress(shcore, "GetDpiForMonitor");
    if (entry == nullptr) {
        FreeLibrary(shcore);
        return nullptr;
    }
    // Through the generic function pointer type, which any function pointer
    // converts to and from without a warning about their signatures.
    const auto found = reinterpret_cast<GetDpiForMonitorFunction>(reinterpret_cast<void (*)()>(entry));
    dpi_function.store(found, std::memory_order_release);
    return found;
}

// What EnumDisplayMonitors reports to its callback.
struct Enumeration {
    std::vector<HMONITOR> handles;
    bool out_of_memory = false;
};

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    auto* enumeration = reinterpret_cast<Enumeration*>(data);
    try {
        enumeration->handles.push_back(monitor);
        return TRUE;
    } catch (const std::bad_alloc&) {  // must not unwind through user32
        enumeration->out_of_memory = true;
        return FALSE;
    }
}

std::string rect_text(const RECT& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ")-(" + std::to_string(r.right) + ", " +
           std::to_string(r.bottom) + ")";
}

Result<MonitorRect> to_monitor_rect(const RECT& r, const char* what) {
    const int64_t width = int64_t{r.right} - r.left;
    const int64_t height = int64_t{r.bottom} - r.top;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
        return os_error(std::string("GetMonitorInfoW gave an empty ") + what + ": " + rect_text(r));
    return MonitorRect{r.left, r.top, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

// A monitor's rectangles, flags and name.
Result<Monitor> read_monitor(HMONITOR handle) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(handle, &info)) return os_error(win::call_failed_last_error("GetMonitorInfoW"));
    Monitor monitor;
    auto rect = to_monitor_rect(info.rcMonitor, "monitor rectangle");
    if (!rect) return std::move(rect).failure();
    auto work = to_monitor_rect(info.rcWork, "work area");
    if (!work) return std::move(work).failure();
    monitor.rect = *rect;
    monitor.work = *work;
    monitor.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    const WCHAR* name = info.szDevice;
    monitor.device_name =
        utf16_to_utf8(name, static_cast<size_t>(std::find(name, name + CCHDEVICENAME, WCHAR{0}) - name));
    return monitor;
}

}  // namespace

Result<uint32_t> system_dpi() {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return os_error(win::call_failed_last_error("GetDC"));
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (dpi <= 0) return os_error("invalid system DPI from GetDeviceCaps(LOGPIXELSX): " + std::to_string(dpi));
    return static_cast<uint32_t>(dpi);
}

Result<std::vector<Monitor>> list_monitors() {
    Enumeration enumeration;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&enumeration))) {
        if (enumeration.out_of_memory) internal_fault("out of memory while listing the monitors");
        return os_error(win::call_failed_last_error("EnumDisplayMonitors"));
    }
    const GetDpiForMonitorFunction dpi_for_monitor = find_dpi_function();
    std::optional<uint32_t> fallback_dpi;  // read once, when first needed
    std::vector<Monitor> monitors;
    monitors.reserve(enumeration.handles.size());
    for (HMONITOR handle : enumeration.handles) {
        auto monitor = read_monitor(handle);
        if (!monitor) return std::move(monitor).failure();
        UINT dpi_x = 0, dpi_y = 0;
        if (dpi_for_monitor != nullptr && SUCCEEDED(dpi_for_monitor(handle, kEffectiveDpi, &dpi_x, &dpi_y)) &&
            dpi_x > 0) {
            monitor->dpi = dpi_x;
        } else {
            if (!fallback_dpi) {
                auto dpi = system_dpi();
                if (!dpi) return std::move(dpi).failure();
                fallback_dpi = *dpi;
            }
            monitor->dpi = *fallback_dpi;
        }
        monitors.push_back(std::move(*monitor));
    }
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    return monitors;
}

void forget_dpi_function_for_tests() {
    std::lock_guard lock(lookup_mutex);
    dpi_function.store(nullptr, std::memory_order_release);
}

}  // namespace rc::display
