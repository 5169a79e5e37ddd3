// Python entry points of the fail-safe hook.
#include "python/boundary.h"
#include "python/functions.h"

namespace rc::py {

PyObject* start_failsafe_hook(PyObject*, PyObject*) noexcept {
    return guarded([] { return raise_not_built("start_failsafe_hook"); });
}

PyObject* check_failsafe_triggered(PyObject*, PyObject*) noexcept {
    return guarded([] { return raise_not_built("check_failsafe_triggered"); });
}

PyObject* reset_failsafe_triggered(PyObject*, PyObject*) noexcept {
    return guarded([] { return raise_not_built("reset_failsafe_triggered"); });
}

}  // namespace rc::py
