// Simulated display monitors: the layout of sim_set_monitors (without one, a
// single monitor on the primary display at 96 DPI), EnumDisplayMonitors and
// GetMonitorInfoW over it, and shcore.dll's GetDpiForMonitor, which a caller
// reaches as on Windows: LoadLibraryExW, then GetProcAddress.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim_state.h"

namespace sim {

namespace {

// Must stay below 256, because a handle keeps the monitor's position plus one in its low byte.
constexpr uint32_t kMaxMonitors = 16;
constexpr uint32_t kDefaultDpi = 96;
constexpr uint32_t kMinDpi = 48;
constexpr uint32_t kMaxDpi = 960;
constexpr int kMdtEffectiveDpi = 0;

// The monitors in enumeration order, with lock() held.
std::vector<sim_monitor> monitors_locked() {
    // An empty list means that no layout was set, and the single default monitor is built from the
    // screen metrics instead. The result is a copy, so callers may go on using it after releasing
    // the lock.
    const Desktop& d = desktop();
    if (!d.monitors.empty()) return d.monitors;
    // Uses find rather than operator[], so that asking for a missing metric gives 0 without adding
    // an entry.
    auto metric = [&](int index) {
        auto it = d.metrics.find(index);
        return it == d.metrics.end() ? 0 : it->second;
    };
    sim_monitor primary{};
    primary.width = primary.work_width = metric(SM_CXSCREEN);
    primary.height = primary.work_height = metric(SM_CYSCREEN);
    primary.dpi = kDefaultDpi;
    primary.primary = 1;
    std::strcpy(primary.name, "\\\\.\\DISPLAY1");
    return {primary};
}

// A handle names a monitor of one layout: its generation and position.
HMONITOR handle_of_locked(size_t index) {
    // Generation 3, first monitor: 0x301. Adding one to the position keeps the first handle of
    // generation 0 from being null.
    return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>((desktop().monitor_generation << 8) | (index + 1)));
}

// The monitor of a handle, or false for a stale or foreign one.
bool find_locked(HMONITOR handle, sim_monitor* out) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    // After a layout change the generation no longer matches, so 0x301 is refused once the
    // generation is 4. A zero low byte is never handed out; that test also catches a null handle.
    if ((value >> 8) != desktop().monitor_generation || (value & 0xFF) == 0) return false;
    const auto monitors = monitors_locked();
    const size_t index = (value & 0xFF) - 1;
    // A made-up handle can carry the right generation and still name a position past the end.
    if (index >= monitors.size()) return false;
    *out = monitors[index];
    return true;
}

RECT to_rect(int32_t left, int32_t top, int32_t width, int32_t height) {
    // Right and bottom are exclusive: left 1920 and width 1280 give right 3200. The sum is taken
    // in 64 bits and then narrowed, which loses nothing because check_layout has limited it to
    // INT32_MAX.
    return RECT{left, top, static_cast<LONG>(int64_t{left} + width), static_cast<LONG>(int64_t{top} + height)};
}

RECT monitor_rect(const sim_monitor& m) { return to_rect(m.left, m.top, m.width, m.height); }

bool intersect(const RECT& a, const RECT& b) {
    // The strict comparison means that shared edges do not count: 0 to 1920 and 1920 to 3200 do
    // not intersect, so monitors may sit side by side.
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

// Whether left + width (and top + height) stay 32-bit coordinates.
bool fits(int32_t origin, int32_t extent) { return extent > 0 && int64_t{origin} + extent <= INT32_MAX; }

// The first reason to refuse a layout, or SIM_LAYOUT_OK.
sim_layout_error check_layout(uint32_t count, const sim_monitor* monitors) {
    // Tested first, since all later checks read the array and expect at least one entry.
    if (monitors == nullptr || count == 0 || count > kMaxMonitors) return SIM_LAYOUT_COUNT;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        const sim_monitor& m = monitors[i];
        if (!fits(m.left, m.width) || !fits(m.top, m.height)) return SIM_LAYOUT_SIZE;
        // The work area must lie wholly inside its monitor, though it may fill it. The far edges
        // are compared in 64 bits so that the sums cannot overflow.
        if (!fits(m.work_left, m.work_width) || !fits(m.work_top, m.work_height) || m.work_left < m.left ||
            m.work_top < m.top || int64_t{m.work_left} + m.work_width > int64_t{m.left} + m.width ||
            int64_t{m.work_top} + m.work_height > int64_t{m.top} + m.height)
            return SIM_LAYOUT_WORK_AREA;
        if (m.dpi < kMinDpi || m.dpi > kMaxDpi) return SIM_LAYOUT_DPI;
        // The search is limited to the array, because a name from the caller may lack its
        // terminating zero. That case is refused on the next line, along with an empty name.
        const char* end = static_cast<const char*>(std::memchr(m.name, 0, sizeof m.name));
        if (end == nullptr || end == m.name) return SIM_LAYOUT_NAME;
        // Restricting names to printable ASCII lets GetMonitorInfoW widen them byte by byte into
        // szDevice.
        if (!std::all_of(m.name, end, [](char c) { return c >= 0x20 && c <= 0x7E; })) return SIM_LAYOUT_NAME;
        std::string name(m.name, end);
        // Device names are unique; Windows compares them without case.
        for (const std::string& other : names)
            if (strcasecmp(other.c_str(), name.c_str()) == 0) return SIM_LAYOUT_NAME;
        names.push_back(std::move(name));
    }
    // Any nonzero primary field counts. Exactly one is required, which also guarantees that the
    // find_if below has a result to dereference.
    const auto primaries = std::count_if(monitors, monitors + count, [](const sim_monitor& m) { return m.primary; });
    if (primaries != 1) return SIM_LAYOUT_PRIMARY;
    const sim_monitor& primary =
        *std::find_if(monitors, monitors + count, [](const sim_monitor& m) { return m.primary; });
    // The primary monitor defines the origin of the desktop coordinates; the others may have
    // negative positions.
    if (primary.left != 0 || primary.top != 0) return SIM_LAYOUT_PRIMARY_ORIGIN;
    // Compares each pair once, at most 120 pairs for 16 monitors.
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = i + 1; j < count; ++j)
            if (intersect(monitor_rect(monitors[i]), monitor_rect(monitors[j]))) return SIM_LAYOUT_OVERLAP;
    return SIM_LAYOUT_OK;
}

HRESULT WINAPI GetDpiForMonitor(HMONITOR hmonitor, int dpiType, UINT* dpiX, UINT* dpiY) {
    Call call("GetDpiForMonitor");
    // An HRESULT, not the last error: the armed code is what it returns.
    if (call.failing) {
        // An armed code such as 5 is positive and would read as success in an HRESULT, so it
        // becomes E_FAIL; one such as 0x80070057 is returned as it is.
        const auto armed = static_cast<HRESULT>(call.code);
        call.release();
        return FAILED(armed) ? armed : E_FAIL;
    }
    sim_monitor monitor{};
    // The handle lookup comes last and fills only a local, so the caller's two outputs stay
    // untouched when anything is refused.
    if (dpiType != kMdtEffectiveDpi || dpiX == nullptr || dpiY == nullptr || !find_locked(hmonitor, &monitor))
        return E_INVALIDARG;
    *dpiX = *dpiY = monitor.dpi;
    return S_OK;
}

// shcore.dll. Loads are counted, so that FreeLibrary can refuse one too many.
struct Library {
    // Changed and read while a Call holds the lock, so loads from several threads are counted
    // correctly.
    uint64_t loads = 0;
} shcore;

bool is_shcore(LPCWSTR name) {
    if (name == nullptr) return false;
    std::string narrow;
    // A character outside ASCII becomes a question mark, which neither accepted name contains, so
    // such a name cannot match by accident.
    for (; *name != 0; ++name) narrow.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
    // Accepts the bare name with or without its extension, in any case. A name with a directory in
    // front does not match.
    return strcasecmp(narrow.c_str(), "shcore.dll") == 0 || strcasecmp(narrow.c_str(), "shcore") == 0;
}

}  // namespace

// Goes back to the default monitor; the caller holds the lock. Raising the generation makes
// handles from the dropped layout stale. Without a layout nothing changes, so handles to the
// default monitor stay valid.
void drop_monitors_locked() {
    Desktop& d = desktop();
    if (d.monitors.empty()) return;
    d.monitors.clear();
    ++d.monitor_generation;
    d.metrics[SM_CMONITORS] = 1;
}

// Gives the primary monitor's DPI, or 96 when no layout is set and the loop has nothing to visit.
// The caller holds the lock.
uint32_t system_dpi_locked() {
    for (const sim_monitor& m : desktop().monitors)
        if (m.primary) return m.dpi;
    return kDefaultDpi;
}

}  // namespace sim

using namespace sim;

extern "C" {

// Replaces the layout and the metrics derived from it in one step under the lock. The check comes
// before any change, so a refused layout leaves the old one and its handles as they were.
int sim_set_monitors(uint32_t count, const struct sim_monitor* monitors) {
    std::lock_guard<std::mutex> guard(lock());
    if (const sim_layout_error refused = check_layout(count, monitors); refused != SIM_LAYOUT_OK) return refused;
    Desktop& d = desktop();
    d.monitors.assign(monitors, monitors + count);
    // Makes all handles of the previous layout stale, even if the new one is identical.
    ++d.monitor_generation;
    // Each bound starts at the opposite extreme, so the first monitor replaces all four;
    // check_layout guarantees that there is one. Monitors at -1280 to 0 and 0 to 1920 give left
    // -1280 and width 3200.
    int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const sim_monitor& m : d.monitors) {
        left = std::min<int64_t>(left, m.left);
        top = std::min<int64_t>(top, m.top);
        right = std::max<int64_t>(right, int64_t{m.left} + m.width);
        bottom = std::max<int64_t>(bottom, int64_t{m.top} + m.height);
        if (m.primary) {
            d.metrics[SM_CXSCREEN] = m.width;
            d.metrics[SM_CYSCREEN] = m.height;
        }
    }
    // At most 16 monitors, none reaching past INT32_MAX: the box fits 32 bits
    // unless it spans nearly all of them, which GetSystemMetrics could not say.
    d.metrics[SM_XVIRTUALSCREEN] = static_cast<int>(left);
    d.metrics[SM_YVIRTUALSCREEN] = static_cast<int>(top);
    // From -2000000000 to 2000000000 is 4000000000, more than an int holds, so the width is
    // reported as 2147483647.
    d.metrics[SM_CXVIRTUALSCREEN] = static_cast<int>(std::min<int64_t>(right - left, INT32_MAX));
    d.metrics[SM_CYVIRTUALSCREEN] = static_cast<int>(std::min<int64_t>(bottom - top, INT32_MAX));
    d.metrics[SM_CMONITORS] = static_cast<int>(count);
    resize_screen_locked();
    return SIM_LAYOUT_OK;
}

BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData) {
    Call call("EnumDisplayMonitors");
    if (call.failing) return call.fail(FALSE);
    // Only the desktop-wide enumeration: a device context's visible region is
    // not simulated.
    if (hdc != nullptr || lpfnEnum == nullptr) return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    // Handles and rectangles are gathered under the lock and the callbacks run afterwards, from
    // this list. If a callback changes the layout, the enumeration still goes through the old
    // monitors, but their handles have become stale.
    std::vector<std::pair<HMONITOR, RECT>> found;
    const auto monitors = monitors_locked();
    for (size_t i = 0; i < monitors.size(); ++i) {
        const RECT rect = monitor_rect(monitors[i]);
        if (lprcClip == nullptr || intersect(rect, *lprcClip)) found.emplace_back(handle_of_locked(i), rect);
    }
    // The callback asks for monitor information itself (which takes lock()).
    call.release();
    // The callback gets a pointer into the local list, valid during the call; writing to the
    // rectangle does not affect the layout. If no monitor meets the clipping rectangle, the
    // callback is not called and the result is TRUE.
    for (auto& [monitor, rect] : found)
        if (!lpfnEnum(monitor, nullptr, &rect, dwData)) return FALSE;
    return TRUE;
}

BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
    Call call("GetMonitorInfoW");
    if (call.failing) return call.fail(FALSE);
    // cbSize is input: the caller sets it to say which of the two structures it passed. It is
    // checked before anything is written.
    if (lpmi == nullptr || (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXW)))
        return call.fail(FALSE, ERROR_INVALID_PARAMETER);
    sim_monitor monitor{};
    if (!find_locked(hMonitor, &monitor)) return call.fail(FALSE, ERROR_INVALID_MONITOR_HANDLE);
    lpmi->rcMonitor = monitor_rect(monitor);
    lpmi->rcWork = to_rect(monitor.work_left, monitor.work_top, monitor.work_width, monitor.work_height);
    lpmi->dwFlags = monitor.primary ? MONITORINFOF_PRIMARY : 0;
    if (lpmi->cbSize == sizeof(MONITORINFOEXW)) {
        // The downcast relies on cbSize: only a caller that passed the larger structure gets here.
        auto* extended = static_cast<MONITORINFOEXW*>(lpmi);
        // Clearing the whole array first leaves zeros after the name. The copy below stops after
        // 31 characters, so the last element remains the terminator.
        std::fill(std::begin(extended->szDevice), std::end(extended->szDevice), WCHAR{0});
        for (size_t i = 0; i + 1 < CCHDEVICENAME && monitor.name[i] != 0; ++i)
            extended->szDevice[i] = static_cast<WCHAR>(monitor.name[i]);
    }
    return TRUE;
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    (void)dwFlags;
    Call call("LoadLibraryExW");
    if (call.failing) return call.fail<HMODULE>(nullptr);
    if (hFile != nullptr) return call.fail<HMODULE>(nullptr, ERROR_INVALID_PARAMETER);  // reserved
    if (!is_shcore(lpLibFileName)) return call.fail<HMODULE>(nullptr, ERROR_MOD_NOT_FOUND);
    // Each successful load needs its own FreeLibrary. The handle is the same each time: the
    // address of the counter object.
    ++shcore.loads;
    return reinterpret_cast<HMODULE>(&shcore);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Call call("GetProcAddress");
    if (call.failing) return call.fail<FARPROC>(nullptr);
    // The address of shcore never changes, so the count is what makes a handle invalid once the
    // last load has been freed.
    if (hModule != reinterpret_cast<HMODULE>(&shcore) || shcore.loads == 0)
        return call.fail<FARPROC>(nullptr, ERROR_INVALID_HANDLE);
    // A name, not an ordinal (a "pointer" below 0x10000).
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000 || std::strcmp(lpProcName, "GetDpiForMonitor") != 0)
        return call.fail<FARPROC>(nullptr, ERROR_PROC_NOT_FOUND);
    // The cast goes through void (*)(), which GCC accepts as a generic function type without a
    // mismatch warning. The caller must cast the result back to GetDpiForMonitor's real signature
    // before calling it.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&sim::GetDpiForMonitor));
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Call call("FreeLibrary");
    if (call.failing) return call.fail(FALSE);
    // Refusing at zero also keeps the unsigned count from wrapping to a huge value, after which
    // the library would seem loaded for good.
    if (hLibModule != reinterpret_cast<HMODULE>(&shcore) || shcore.loads == 0)
        return call.fail(FALSE, ERROR_INVALID_HANDLE);
    --shcore.loads;
    return TRUE;
}

}  // extern "C"
