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

/* One 1920x1080 monitor at (0,0), cursor (960,540), black opaque screen,
 * buttons not swapped, event log and call counts empty, no failures armed,
 * DPI awareness not set; installed hooks stay installed. */
RC_SIM_EXPORT void sim_reset(void);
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
 * is how many events the failing call still inserts. */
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

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_SIM_H */
