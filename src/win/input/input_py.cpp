// Python entry points of the input primitives and queries.
#include <windows.h>

#include "python/method.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/os_error.h"

namespace rc::py::input_py {

namespace {

// Sends one mouse event at an absolute virtual-desktop position.
Status send_absolute(int32_t x, int32_t y, uint32_t mouse_data, uint32_t flags) {
    auto metrics = input::read_desktop_metrics();
    if (!metrics) return std::move(metrics).failure();
    auto point = input::absolute_point(*metrics, x, y);
    if (!point) return std::move(point).failure();
    INPUT event = input::make_mouse_event(point->x, point->y, mouse_data, flags | input::kAbsoluteVirtualDesk);
    auto sent = input::send_input_all(&event, 1);
    if (!sent) return std::move(sent).failure();
    return {};
}

}  // namespace

PyObject* set_process_dpi_aware_impl() { return new_bool(input::set_process_dpi_aware()); }
PyMethodDef set_process_dpi_aware = method<set_process_dpi_aware_impl>("set_process_dpi_aware");

PyObject* get_cursor_pos_impl() {
    POINT point{};
    if (!GetCursorPos(&point)) return raise_os_error(win::call_failed_last_error("GetCursorPos"));
    return new_tuple(point.x, point.y);
}
PyMethodDef get_cursor_pos = method<get_cursor_pos_impl>("get_cursor_pos");

PyObject* get_system_metrics_impl(int32_t index) { return new_int(GetSystemMetrics(index)); }
PyMethodDef get_system_metrics = method<get_system_metrics_impl>("get_system_metrics", Param<I32>{"index"});

PyObject* set_cursor_pos_impl(int32_t x, int32_t y) {
    return none_or_raise(without_lock([&] { return send_absolute(x, y, 0, MOUSEEVENTF_MOVE); }));
}
PyMethodDef set_cursor_pos = method<set_cursor_pos_impl>("set_cursor_pos", Param<I32>{"x"}, Param<I32>{"y"});

PyObject* send_mouse_event_impl(uint32_t ev, int32_t x, int32_t y, int32_t data) {
    return none_or_raise(without_lock([&] { return send_absolute(x, y, static_cast<uint32_t>(data), ev); }));
}
PyMethodDef send_mouse_event = method<send_mouse_event_impl>("send_mouse_event", Param<U32>{"ev"}, Param<I32>{"x"},
                                                             Param<I32>{"y"}, Param<I32>{"data"});

PyObject* send_keyboard_event_impl(uint8_t vk, uint8_t scan, uint32_t flags) {
    return none_or_raise(without_lock([&]() -> Status {
        auto event = input::make_key_event(vk, scan, flags);
        if (!event) return std::move(event).failure();
        auto sent = input::send_input_all(&*event, 1);
        if (!sent) return std::move(sent).failure();
        return {};
    }));
}
PyMethodDef send_keyboard_event =
    method<send_keyboard_event_impl>("send_keyboard_event", Param<U8>{"vk"}, Param<U8>{"scan"}, Param<U32>{"flags"});

PyObject* vk_key_scan_a_impl(uint8_t c) { return new_int(VkKeyScanA(static_cast<CHAR>(c))); }
PyMethodDef vk_key_scan_a = method<vk_key_scan_a_impl>("vk_key_scan_a", Param<U8>{"c"});

PyObject* mouse_is_swapped_impl() { return new_bool(GetSystemMetrics(SM_SWAPBUTTON) != 0); }
PyMethodDef mouse_is_swapped = method<mouse_is_swapped_impl>("mouse_is_swapped");

PyObject* move_rel_impl(int32_t dx, int32_t dy) {
    return none_or_raise(without_lock([&]() -> Status {
        INPUT event = input::make_mouse_event(dx, dy, 0, MOUSEEVENTF_MOVE);
        auto sent = input::send_input_all(&event, 1);
        if (!sent) return std::move(sent).failure();
        return {};
    }));
}
PyMethodDef move_rel = method<move_rel_impl>("move_rel", Param<I32>{"dx"}, Param<I32>{"dy"});

}  // namespace rc::py::input_py
