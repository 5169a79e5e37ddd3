/* Test interface of the simulated Windows desktop. Used by the C++ tests
 * directly and by the Python tests through ctypes (loading the same library
 * file that the module loaded, so that both see one desktop). */
#ifndef RC_STANDIN_SIM_H
#define RC_STANDIN_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RC_SIM_EXPORT __attribute__((visibility("default")))

struct sim_event {     /* one INPUT record as SendInput received it */
    uint64_t call;     /* which SendInput call, counted from 1 since reset */
    uint32_t type;     /* 0 mouse, 1 keyboard */
    int32_t dx, dy;    /* mouse */
    uint32_t mouse_data;
    uint32_t flags;    /* dwFlags */
    uint16_t vk, scan; /* keyboard */
    uint64_t time_ns;  /* host monotonic clock when SendInput accepted it */
};

/* One 1920x1080 monitor at (0,0) at 96 DPI, cursor (960,540), black opaque
 * screen, buttons not swapped, event log and call counts empty, no failures
 * armed, DPI awareness not set; installed hooks stay installed. */
RC_SIM_EXPORT void sim_reset(void);
/* Both drop a layout set with sim_set_monitors: the desktop has one monitor
 * again, on the primary display (0, 0, SM_CXSCREEN, SM_CYSCREEN), work area
 * the same, 96 DPI, named \\.\DISPLAY1. */
RC_SIM_EXPORT void sim_set_virtual_desktop(int32_t left, int32_t top, int32_t width, int32_t height);
RC_SIM_EXPORT void sim_set_primary_size(int32_t width, int32_t height);
RC_SIM_EXPORT void sim_set_metric(int32_t index, int32_t value);
RC_SIM_EXPORT void sim_set_cursor(int32_t x, int32_t y);
RC_SIM_EXPORT void sim_put_pixels(int32_t left, int32_t top, int32_t width, int32_t height, const uint8_t* bgra);
RC_SIM_EXPORT uint64_t sim_event_count(void);
RC_SIM_EXPORT int sim_get_event(uint64_t index, struct sim_event* out);
/* Calls of a Win32 function since reset. Calls that a low-level hook
 * procedure makes while it handles an injected event are counted (and fail,
 * with sim_fail) as "hook:{function}", e.g. "hook:GetSystemMetrics". */
RC_SIM_EXPORT uint64_t sim_call_count(const char* function);
/* Let `skip` calls of `function` succeed, then make the next `times` calls
 * fail, setting the thread's last error to error_code. For SendInput `value`
 * is how many events the failing call still inserts. GetSystemMetrics and
 * GetDeviceCaps fail by returning 0 alone; GetDpiForMonitor, which returns
 * an HRESULT, returns error_code where it is a failure code, else E_FAIL. */
RC_SIM_EXPORT void sim_fail(const char* function, uint32_t error_code, uint32_t skip, uint32_t times, int64_t value);

/* Used by the simulated entry points themselves, and by the module for
 * failure points that have no Win32 call ("internal_fault"): counts a call of
 * `function` and tells whether it must fail now, with the armed code and
 * value. */
RC_SIM_EXPORT int sim_take_failure(const char* function, uint32_t* error_code, int64_t* value);

/* GDI objects (device contexts and bitmaps) created and not yet released, and
 * GDI calls made with a dead or wrong handle since reset. */
RC_SIM_EXPORT uint64_t sim_gdi_objects_alive(void);
RC_SIM_EXPORT uint64_t sim_gdi_misuse_count(void);

/* Kernel handles (threads, waitable timers) open now, whoever opened them. */
RC_SIM_EXPORT uint64_t sim_kernel_handles_open(void);

/* One display monitor of a layout. Rectangles are in virtual-desktop pixels
 * (the primary monitor's top-left is (0, 0)), as a per-monitor DPI aware
 * process sees them. */
struct sim_monitor {
    int32_t left, top, width, height;                     /* the monitor */
    int32_t work_left, work_top, work_width, work_height; /* its work area (without the taskbar) */
    uint32_t dpi;                                         /* effective DPI, 48..960 */
    int32_t primary;                                      /* nonzero for the primary monitor */
    char name[32]; /* device name, printable ASCII, NUL-terminated, e.g. \\.\DISPLAY2 */
};

/* Why sim_set_monitors refused a layout (0: accepted). */
enum sim_layout_error {
    SIM_LAYOUT_OK = 0,
    SIM_LAYOUT_COUNT = 1,          /* no monitors, more than 16, or no array */
    SIM_LAYOUT_SIZE = 2,           /* a monitor without width or height, or reaching past 32-bit coordinates */
    SIM_LAYOUT_WORK_AREA = 3,      /* a work area without width or height, or not inside its monitor */
    SIM_LAYOUT_DPI = 4,            /* a DPI outside 48..960 */
    SIM_LAYOUT_NAME = 5,           /* a name empty, unterminated, not printable ASCII, or used twice */
    SIM_LAYOUT_PRIMARY = 6,        /* not exactly one primary monitor */
    SIM_LAYOUT_PRIMARY_ORIGIN = 7, /* the primary monitor's top-left is not (0, 0) */
    SIM_LAYOUT_OVERLAP = 8,        /* two monitors overlap */
};

/* Replaces the monitors. EnumDisplayMonitors gives them in the order of the
 * array; GetMonitorInfoW, GetDpiForMonitor and GetDeviceCaps(LOGPIXELSX)
 * (the system DPI: the primary monitor's) answer from them, as Windows does
 * for a per-monitor DPI aware process. The virtual desktop becomes their
 * bounding box (its screen black again), SM_CXSCREEN / SM_CYSCREEN the
 * primary's size, SM_CMONITORS their count; handles of the previous monitors
 * go stale. A refused layout changes nothing. Returns a sim_layout_error. */
RC_SIM_EXPORT int sim_set_monitors(uint32_t count, const struct sim_monitor* monitors);

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_SIM_H */
