// Python entry points of the fail-safe hook.
#include "python/boundary.h"
#include "python/functions.h"
#include "win/input/failsafe.h"

namespace rc::py {

PyObject* start_failsafe_hook(PyObject*, PyObject*) noexcept {
    return guarded([] {
        // Keeps the interpreter lock while it waits: the hook thread never needs it.
        Status started = input::start_failsafe_hook();
        return started ? new_none() : raise(started.failure());
    });
}

PyObject* check_failsafe_triggered(PyObject*, PyObject*) noexcept {
    return guarded([] { return new_bool(input::failsafe_triggered()); });
}

PyObject* reset_failsafe_triggered(PyObject*, PyObject*) noexcept {
    return guarded([] {
        input::reset_failsafe_triggered();
        return new_none();
    });
}

}  // namespace rc::py
