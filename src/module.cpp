// Module creation and registration of the 25 functions.
#include <atomic>
#include <mutex>

#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"

namespace {

using namespace rc::py;

PyMethodDef noargs(const char* name, NoArgsFunction function, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_NOARGS, doc};
}

PyMethodDef args(const char* name, ArgsFunction function, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                       METH_VARARGS | METH_KEYWORDS, doc};
}

// Registration order is the order of __all__. Each doc string is the text
// signature followed by "\n--\n\n" and nothing else.
PyMethodDef functions[] = {
    noargs("tinylocate_gpu_info", tinylocate_gpu_info, "tinylocate_gpu_info()\n--\n\n"),
    noargs("tinylocate_gpu_self_test", tinylocate_gpu_self_test, "tinylocate_gpu_self_test()\n--\n\n"),
    args("tinylocate_model_info", tinylocate_model_info, "tinylocate_model_info(path)\n--\n\n"),
    args("tinylocate_infer", tinylocate_infer,
         "tinylocate_infer(model_path, reference_rgb, reference_width, reference_height, search_rgb, "
         "search_width, search_height)\n--\n\n"),
    args("tinylocate_infer_all", tinylocate_infer_all,
         "tinylocate_infer_all(model_path, reference_rgb, reference_width, reference_height, search_rgb, "
         "search_width, search_height, confidence, limit=128)\n--\n\n"),
    noargs("set_process_dpi_aware", set_process_dpi_aware, "set_process_dpi_aware()\n--\n\n"),
    noargs("get_cursor_pos", get_cursor_pos, "get_cursor_pos()\n--\n\n"),
    args("get_system_metrics", get_system_metrics, "get_system_metrics(index)\n--\n\n"),
    args("set_cursor_pos", set_cursor_pos, "set_cursor_pos(x, y)\n--\n\n"),
    args("send_mouse_event", send_mouse_event, "send_mouse_event(ev, x, y, data)\n--\n\n"),
    args("send_keyboard_event", send_keyboard_event, "send_keyboard_event(vk, scan, flags)\n--\n\n"),
    args("vk_key_scan_a", vk_key_scan_a, "vk_key_scan_a(c)\n--\n\n"),
    noargs("mouse_is_swapped", mouse_is_swapped, "mouse_is_swapped()\n--\n\n"),
    args("move_rel", move_rel, "move_rel(dx, dy)\n--\n\n"),
    args("time_begin_period", time_begin_period, "time_begin_period(period)\n--\n\n"),
    args("time_end_period", time_end_period, "time_end_period(period)\n--\n\n"),
    args("send_inputs", send_inputs, "send_inputs(events)\n--\n\n"),
    args("move_to_smooth", move_to_smooth, "move_to_smooth(x, y, duration, steps)\n--\n\n"),
    args("capture_screen_gdi", capture_screen_gdi, "capture_screen_gdi(region=None)\n--\n\n"),
    noargs("start_failsafe_hook", start_failsafe_hook, "start_failsafe_hook()\n--\n\n"),
    noargs("check_failsafe_triggered", check_failsafe_triggered, "check_failsafe_triggered()\n--\n\n"),
    noargs("reset_failsafe_triggered", reset_failsafe_triggered, "reset_failsafe_triggered()\n--\n\n"),
    args("locate_on_screen_rust", locate_on_screen_rust,
         "locate_on_screen_rust(needle_bytes, needle_w, needle_h, confidence, region=None)\n--\n\n"),
    args("locate_all_on_screen_rust", locate_all_on_screen_rust,
         "locate_all_on_screen_rust(needle_bytes, needle_w, needle_h, confidence, region=None, "
         "max_results=16)\n--\n\n"),
    args("locate_variants_on_screen_rust", locate_variants_on_screen_rust,
         "locate_variants_on_screen_rust(variants, confidence, region=None)\n--\n\n"),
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
    for (PyMethodDef& definition : functions) {
        if (!register_function(module, name_object, &definition)) {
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
    cache_state = CacheState::initialised;
    return module;
}

namespace rc::py {

PyObject* raise_not_built(const char* function) {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not available in this build yet", function);
    return nullptr;
}

}  // namespace rc::py
