// The 25 Python-facing functions, defined beside the subsystems they serve.
// NOARGS functions receive (module, null); the others (module, args, kwargs).
#pragma once

#include "python/python.h"

namespace rc::py {

using NoArgsFunction = PyObject* (*)(PyObject*, PyObject*);
using ArgsFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// GPU engine
PyObject* tinylocate_gpu_info(PyObject* module, PyObject* unused) noexcept;
PyObject* tinylocate_gpu_self_test(PyObject* module, PyObject* unused) noexcept;
// TinyLocate models and inference
PyObject* tinylocate_model_info(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* tinylocate_infer(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* tinylocate_infer_all(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
// Input primitives and queries
PyObject* set_process_dpi_aware(PyObject* module, PyObject* unused) noexcept;
PyObject* get_cursor_pos(PyObject* module, PyObject* unused) noexcept;
PyObject* get_system_metrics(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* set_cursor_pos(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* send_mouse_event(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* send_keyboard_event(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* vk_key_scan_a(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* mouse_is_swapped(PyObject* module, PyObject* unused) noexcept;
PyObject* move_rel(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
// Timer resolution, batches, smooth movement
PyObject* time_begin_period(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* time_end_period(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* send_inputs(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* move_to_smooth(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
// Capture
PyObject* capture_screen_gdi(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
// Fail-safe
PyObject* start_failsafe_hook(PyObject* module, PyObject* unused) noexcept;
PyObject* check_failsafe_triggered(PyObject* module, PyObject* unused) noexcept;
PyObject* reset_failsafe_triggered(PyObject* module, PyObject* unused) noexcept;
// Template location
PyObject* locate_on_screen_rust(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* locate_all_on_screen_rust(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* locate_variants_on_screen_rust(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// Raised by functions whose subsystem has not been built yet.
PyObject* raise_not_built(const char* function);

}  // namespace rc::py
