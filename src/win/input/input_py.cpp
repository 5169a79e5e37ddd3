// Python entry points of the input primitives and queries.
#include <windows.h>

#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "win/input/inject.h"
#include "win/input/metrics.h"
#include "win/os_error.h"

namespace rc::py {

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

PyObject* none_or_raise(const Status& status) { return status ? new_none() : raise(status.failure()); }

}  // namespace

PyObject* set_process_dpi_aware(PyObject*, PyObject*) noexcept {
    return guarded([] { return new_bool(input::set_process_dpi_aware()); });
}

PyObject* get_cursor_pos(PyObject*, PyObject*) noexcept {
    return guarded([] {
        POINT point{};
        if (!GetCursorPos(&point)) return raise_os_error(win::call_failed_last_error("GetCursorPos"));
        return new_tuple(point.x, point.y);
    });
}

PyObject* get_system_metrics(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<I32> signature("get_system_metrics", Param<I32>{"index"});
    return guarded([&] {
        return signature.call(args, kwargs, [](int32_t index) { return new_int(GetSystemMetrics(index)); });
    });
}

PyObject* mouse_is_swapped(PyObject*, PyObject*) noexcept {
    return guarded([] { return new_bool(GetSystemMetrics(SM_SWAPBUTTON) != 0); });
}

PyObject* vk_key_scan_a(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<U8> signature("vk_key_scan_a", Param<U8>{"c"});
    return guarded([&] {
        return signature.call(args, kwargs,
                              [](uint8_t c) { return new_int(VkKeyScanA(static_cast<CHAR>(c))); });
    });
}

PyObject* set_cursor_pos(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<I32, I32> signature("set_cursor_pos", Param<I32>{"x"}, Param<I32>{"y"});
    return guarded([&] {
        return signature.call(args, kwargs, [](int32_t x, int32_t y) {
            Status status = without_lock([&] { return send_absolute(x, y, 0, MOUSEEVENTF_MOVE); });
            return none_or_raise(status);
        });
    });
}

PyObject* send_mouse_event(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<U32, I32, I32, I32> signature("send_mouse_event", Param<U32>{"ev"}, Param<I32>{"x"},
                                                         Param<I32>{"y"}, Param<I32>{"data"});
    return guarded([&] {
        return signature.call(args, kwargs, [](uint32_t ev, int32_t x, int32_t y, int32_t data) {
            Status status = without_lock([&] { return send_absolute(x, y, static_cast<uint32_t>(data), ev); });
            return none_or_raise(status);
        });
    });
}

PyObject* send_keyboard_event(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<U8, U8, U32> signature("send_keyboard_event", Param<U8>{"vk"}, Param<U8>{"scan"},
                                                  Param<U32>{"flags"});
    return guarded([&] {
        return signature.call(args, kwargs, [](uint8_t vk, uint8_t scan, uint32_t flags) {
            Status status = without_lock([&]() -> Status {
                auto event = input::make_key_event(vk, scan, flags);
                if (!event) return std::move(event).failure();
                auto sent = input::send_input_all(&*event, 1);
                if (!sent) return std::move(sent).failure();
                return {};
            });
            return none_or_raise(status);
        });
    });
}

PyObject* move_rel(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<I32, I32> signature("move_rel", Param<I32>{"dx"}, Param<I32>{"dy"});
    return guarded([&] {
        return signature.call(args, kwargs, [](int32_t dx, int32_t dy) {
            Status status = without_lock([&]() -> Status {
                INPUT event = input::make_mouse_event(dx, dy, 0, MOUSEEVENTF_MOVE);
                auto sent = input::send_input_all(&event, 1);
                if (!sent) return std::move(sent).failure();
                return {};
            });
            return none_or_raise(status);
        });
    });
}

}  // namespace rc::py
