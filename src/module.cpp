// Module creation and registration of the functions.

#include "gpu_engine/runtime.h"
#include "python/binding.h"
#include "python/boundary.h"

// The method entries, each defined by the file named above its group.
namespace rc::py {
namespace gpu_py {  // src/gpu_engine/gpu_py.cpp
extern PyMethodDef tinylocate_gpu_info, tinylocate_gpu_self_test;
}
namespace tinylocate_py {  // src/tinylocate/tinylocate_py.cpp
extern PyMethodDef tinylocate_model_info, tinylocate_infer, tinylocate_infer_all;
}
namespace input_py {  // src/win/input/input_py.cpp
extern PyMethodDef set_process_dpi_aware, get_cursor_pos, get_system_metrics, set_cursor_pos, send_mouse_event,
    send_keyboard_event, vk_key_scan_a, mouse_is_swapped, move_rel;
}
namespace timing_py {  // src/win/input/timing_py.cpp
extern PyMethodDef time_begin_period, time_end_period, move_to_smooth;
}
namespace batch_py {  // src/win/input/batch_py.cpp
extern PyMethodDef send_inputs;
}
namespace capture_py {  // src/win/capture/capture_py.cpp
extern PyMethodDef capture_screen_gdi;
}
namespace monitors_py {  // src/win/display/monitors_py.cpp
extern PyMethodDef get_monitors;
}
namespace failsafe_py {  // src/win/input/failsafe_py.cpp
extern PyMethodDef start_failsafe_hook, check_failsafe_triggered, reset_failsafe_triggered;
}
namespace locate_py {  // src/vision/locate_py.cpp
extern PyMethodDef locate_on_screen_rust, locate_all_on_screen_rust, locate_variants_on_screen_rust,
    locate_scaled_on_screen_rust, locate_all_scaled_on_screen_rust;
}
namespace wait_py {  // src/vision/wait_py.cpp
extern PyMethodDef locate_any_scaled_on_screen_rust, wait_on_screen_rust, wait_vanish_on_screen_rust,
    wait_screen_still_rust;
}
}  // namespace rc::py

namespace {

using namespace rc::py;

// Registration order is the order of __all__.
PyMethodDef* const functions[] = {
    &gpu_py::tinylocate_gpu_info,
    &gpu_py::tinylocate_gpu_self_test,
    &tinylocate_py::tinylocate_model_info,
    &tinylocate_py::tinylocate_infer,
    &tinylocate_py::tinylocate_infer_all,
    &input_py::set_process_dpi_aware,
    &input_py::get_cursor_pos,
    &input_py::get_system_metrics,
    &input_py::set_cursor_pos,
    &input_py::send_mouse_event,
    &input_py::send_keyboard_event,
    &input_py::vk_key_scan_a,
    &input_py::mouse_is_swapped,
    &input_py::move_rel,
    &timing_py::time_begin_period,
    &timing_py::time_end_period,
    &batch_py::send_inputs,
    &timing_py::move_to_smooth,
    &capture_py::capture_screen_gdi,
    &monitors_py::get_monitors,
    &failsafe_py::start_failsafe_hook,
    &failsafe_py::check_failsafe_triggered,
    &failsafe_py::reset_failsafe_triggered,
    &locate_py::locate_on_screen_rust,
    &locate_py::locate_all_on_screen_rust,
    &locate_py::locate_variants_on_screen_rust,
    &locate_py::locate_scaled_on_screen_rust,
    &locate_py::locate_all_scaled_on_screen_rust,
    &wait_py::locate_any_scaled_on_screen_rust,
    &wait_py::wait_on_screen_rust,
    &wait_py::wait_vanish_on_screen_rust,
    &wait_py::wait_screen_still_rust,
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_rust_core",
    "",  // __doc__ is the empty string
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Appends the name to __all__ (made on first use) and sets the attribute.
bool register_function(PyObject* module, PyObject* name_object, PyMethodDef* definition) {
    PyObject* function = PyCFunction_NewEx(definition, module, name_object);
    if (function == nullptr) return false;
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    if (name == nullptr || !PyUnicode_Check(name)) {
        if (name != nullptr) refuse_object_kind(name, "PyString");
        Py_XDECREF(name);
        Py_DECREF(function);
        return false;
    }
    bool ok = false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all != nullptr && PyObject_SetAttrString(module, "__all__", all) < 0) Py_CLEAR(all);
    }
    if (all != nullptr) {
        if (!PyList_Check(all)) {
            refuse_object_kind(all, "PyList");
        } else if (PyList_Append(all, name) == 0) {
            ok = PyObject_SetAttr(module, name, function) == 0;
        }
    }
    Py_XDECREF(all);
    Py_DECREF(name);
    Py_DECREF(function);
    return ok;
}

PyObject* create_module() {
    PyObject* module = PyModule_Create2(&module_definition, 3);
    if (module == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    PyObject* name_object = PyModule_GetNameObject(module);
    if (name_object == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    bool ok = true;
    for (PyMethodDef* definition : functions) {
        if (!register_function(module, name_object, definition)) {
            ok = false;
            break;
        }
    }
    Py_DECREF(name_object);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Once-only module cache: not initialised, initialising, initialised. The
// interpreter lock serialises calls of the initialiser.
enum class CacheState { empty, initialising, initialised };
CacheState cache_state = CacheState::empty;
PyObject* cached_module = nullptr;

// Runs at the end of the interpreter's finalization, before the process's
// exit destructors: GPU runtimes of exited threads (and the main thread's,
// listed when its exit destructors run) are left to the operating system
// from then on. Calls no Python API.
void on_interpreter_exit() { rc::gpu::abandon_runtimes_at_exit(); }

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__rust_core(void) {
    if (cache_state != CacheState::empty) {
        PyErr_SetString(PyExc_ImportError,
                        "the _rust_core module may only be initialized once per interpreter process");
        return nullptr;
    }
    cache_state = CacheState::initialising;
    PyObject* module = create_module();
    if (module == nullptr) {
        cache_state = CacheState::empty;
        return nullptr;
    }
    cached_module = module;  // the module lives until the process ends
    Py_INCREF(cached_module);
    // Should the interpreter's table of exit functions be full, listed
    // runtimes are still freed only by a GPU call, which finalization makes
    // only from a daemon thread still inside one.
    (void)Py_AtExit(on_interpreter_exit);
    cache_state = CacheState::initialised;
    return module;
}
