#include "python/boundary.h"

#include <cstdio>
#include <cstdlib>

namespace rc::py {

namespace {

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::value: return PyExc_ValueError;
        case ErrorKind::overflow: return PyExc_OverflowError;
        case ErrorKind::os: return PyExc_OSError;
    }
    return PyExc_OSError;
}

// Set when a test armed a fault whose conversion faults again.
thread_local bool double_fault_armed = false;
thread_local bool converting_fault = false;

[[noreturn]] void abort_on_double_fault() noexcept {
    std::fputs("fatal: a second internal fault happened while an internal fault was being raised; aborting\n", stderr);
    std::fflush(stderr);
    std::abort();
}

PyObject* raise_message(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

// The InternalFault class (created on first use, once per process), or null
// with an exception set.
PyObject* internal_fault_type() noexcept {
    // Guarded by the interpreter lock. Making the class can let another
    // thread run (garbage collection); if that thread made one meanwhile,
    // ours is dropped, so every fault of the process has one class.
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "_rust_core.InternalFault",
        "Raised when native code called from Python fails internally.\n\n"
        "Like SystemExit, it derives from BaseException rather than Exception, so that it typically\n"
        "propagates all the way up the stack and makes the interpreter exit.",
        PyExc_BaseException, nullptr);
    if (created == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    if (type == nullptr) {
        type = created;
    } else {
        Py_DECREF(created);
    }
    return type;
}

}  // namespace

PyObject* raise(const Failure& failure) { return raise_message(exception_type(failure.kind), failure.message); }
PyObject* raise_os_error(const std::string& message) { return raise_message(PyExc_OSError, message); }
PyObject* raise_value_error(const std::string& message) { return raise_message(PyExc_ValueError, message); }

void enter_function() {
    int injected = take_injected_fault();
    if (injected == 0) return;
    double_fault_armed = injected == 2;
    internal_fault("injected internal fault");
}

PyObject* raise_internal_fault(const std::string& message, const std::source_location& where) noexcept {
    report_internal_fault(message.empty() ? kGenericFaultText : message, where);
    if (converting_fault || double_fault_armed) abort_on_double_fault();
    converting_fault = true;
    PyObject* type = internal_fault_type();
    if (type == nullptr) abort_on_double_fault();
    try {
        raise_message(type, message.empty() ? kGenericFaultText : message);
    } catch (...) {
        abort_on_double_fault();
    }
    if (!PyErr_Occurred()) abort_on_double_fault();
    converting_fault = false;
    return nullptr;
}

PyObject* checked(PyObject* object, std::source_location where) {
    if (object == nullptr) {
        if (PyErr_Occurred()) PyErr_Print();
        internal_fault("building a Python result failed", where);
    }
    return object;
}

PyObject* new_int(long value) { return checked(PyLong_FromLong(value)); }
PyObject* new_unsigned(unsigned long long value) { return checked(PyLong_FromUnsignedLongLong(value)); }
PyObject* new_bool(bool value) { return checked(PyBool_FromLong(value ? 1 : 0)); }
PyObject* new_none() {
    Py_INCREF(Py_None);
    return Py_None;
}
PyObject* new_bytes(const void* data, size_t size) {
    return checked(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

PyObject* none_or_raise(const Status& status) { return status ? new_none() : raise(status.failure()); }

PyObject* tuple_from(PyObject** items, size_t count) {
    bool complete = true;
    for (size_t i = 0; i < count; ++i) complete = complete && items[i] != nullptr;
    PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(count)) : nullptr;
    if (tuple == nullptr) {
        for (size_t i = 0; i < count; ++i) Py_XDECREF(items[i]);
        return checked(nullptr);
    }
    for (size_t i = 0; i < count; ++i) PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), items[i]);
    return tuple;
}

}  // namespace rc::py
