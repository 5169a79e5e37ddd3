// The Python-facing boundary of every function: raising failures, the
// internal-fault exception, the interpreter lock, and building results.
#pragma once

#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "common/fault.h"
#include "common/result.h"
#include "python/python.h"

namespace rc::py {

// Raises the Python exception for a failure; always returns null.
PyObject* raise(const Failure& failure);

// Raises OSError / ValueError with `message` as its single argument; null.
PyObject* raise_os_error(const std::string& message);
PyObject* raise_value_error(const std::string& message);

// Reports an internal fault on standard error and raises InternalFault; a
// second fault while doing so aborts the process. Always returns null.
PyObject* raise_internal_fault(const std::string& message, const std::source_location& where) noexcept;

// On the simulated platform, throws the fault that a test armed for the next
// function entry. Nothing on Windows.
void enter_function();

// Runs a function body; an internal fault (or any other C++ exception, which
// the code never throws on purpose) becomes InternalFault.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        enter_function();
        return body();
    } catch (const InternalFaultError& fault) {
        return raise_internal_fault(fault.message(), fault.where());
    } catch (const std::bad_alloc&) {
        return raise_internal_fault("out of memory", std::source_location::current());
    } catch (const std::exception& error) {
        return raise_internal_fault(error.what(), std::source_location::current());
    } catch (...) {
        return raise_internal_fault(kGenericFaultText, std::source_location::current());
    }
}

// Releases the interpreter lock for the lifetime of the object. No Python
// object may be touched while it lives.
class ReleasedLock {
  public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

  private:
    PyThreadState* state_;
};

// Releases the interpreter lock for the lifetime of the object, like
// ReleasedLock, and takes it back for a moment on request to run the
// interpreter's signal handlers: for work that waits, so that Ctrl+C (or
// any exception a handler raises) can end it. Handlers run on the main
// thread only; elsewhere the check finds nothing.
class InterruptibleRelease {
  public:
    InterruptibleRelease() : state_(PyEval_SaveThread()) {}
    ~InterruptibleRelease() { PyEval_RestoreThread(state_); }
    InterruptibleRelease(const InterruptibleRelease&) = delete;
    InterruptibleRelease& operator=(const InterruptibleRelease&) = delete;

    // Whether a handler raised; its exception then stays set for the caller
    // to return once the lock is back.
    bool signalled() {
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

  private:
    PyThreadState* state_;
};

template <class Work>
auto without_lock(Work&& work) {
    ReleasedLock released;
    return std::forward<Work>(work)();
}

// Result constructors. A constructor that fails (memory exhaustion) is an
// internal fault: the interpreter's error is printed first.
PyObject* checked(PyObject* object, std::source_location where = std::source_location::current());
PyObject* new_int(long value);  // signed 32-bit results
PyObject* new_unsigned(unsigned long long value);
PyObject* new_bool(bool value);
PyObject* new_none();
PyObject* new_bytes(const void* data, size_t size);
// None for success, else the failure raised.
PyObject* none_or_raise(const Status& status);
// Steals `count` new references (null for one that could not be made) and
// returns them as a tuple; releases them all and faults if any is null or
// the tuple cannot be made.
PyObject* tuple_from(PyObject** items, size_t count);

// A tuple of native values (signed integers of up to 32 bits, unsigned
// integers, floating-point values, bools) and new references (stolen). The
// items are made inside, so that a failure part way releases the ones
// already made.
template <class... Items>
PyObject* new_tuple(Items... items) {
    PyObject* objects[sizeof...(Items)] = {};
    size_t index = 0;
    bool failed = false;
    auto put = [&](auto item) {
        using T = decltype(item);
        if constexpr (std::is_same_v<T, PyObject*>) {
            objects[index] = item;
        } else if (!failed) {
            if constexpr (std::is_same_v<T, bool>) {
                objects[index] = PyBool_FromLong(item ? 1 : 0);
            } else if constexpr (std::is_floating_point_v<T>) {
                objects[index] = PyFloat_FromDouble(static_cast<double>(item));
            } else if constexpr (std::is_signed_v<T>) {
                static_assert(sizeof(T) <= 4, "signed results are 32-bit");
                objects[index] = PyLong_FromLong(static_cast<long>(item));
            } else {
                objects[index] = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(item));
            }
        }
        failed = failed || objects[index] == nullptr;
        ++index;
    };
    (put(items), ...);
    return tuple_from(objects, sizeof...(Items));
}

// A list with one item per row, each made by `make_item(row)`: a new
// reference (for example from new_tuple), or null with an exception set. A
// failure part way releases the list with the items already in it.
template <class Rows, class MakeItem>
PyObject* new_list(const Rows& rows, MakeItem&& make_item) {
    PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(std::size(rows))));
    Py_ssize_t index = 0;
    try {
        for (const auto& row : rows) {
            PyObject* item = make_item(row);
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SetItem(list, index++, item);  // steals the item
        }
    } catch (...) {
        Py_DECREF(list);
        throw;
    }
    return list;
}

}  // namespace rc::py
