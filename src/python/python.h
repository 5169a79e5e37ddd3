// The one header that includes the interpreter's API. Differences between
// versions of the limited API and between platforms are absorbed here; no
// other file tests Py_LIMITED_API or the width of `long`.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the stable ABI: define Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdint>

namespace rc::py {

// The module's signed 32-bit parameters are C longs on Windows. Where the
// host's long is wider, values outside 32 bits must still fail the way
// PyLong_AsLong fails on Windows.
inline constexpr bool kLongIs32Bit = (LONG_MAX == INT32_MAX);
inline constexpr const char* kLongOverflowText = "Python int too large to convert to C long";

// The pending exception as one normalised object (new reference), or null if
// none is pending. Clears it.
inline PyObject* take_pending_exception() {
#if Py_LIMITED_API + 0 >= 0x030C0000
    return PyErr_GetRaisedException();
#else
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif
}

// Raises `exception` (an exception instance; the reference is stolen).
inline void restore_exception(PyObject* exception) {
#if Py_LIMITED_API + 0 >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

}  // namespace rc::py
