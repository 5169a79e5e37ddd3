// Python entry points of the fail-safe hook.
#include "python/method.h"
#include "win/input/failsafe.h"

namespace rc::py::failsafe_py {

PyObject* start_failsafe_hook_impl() {
    // Keeps the interpreter lock while it waits: the hook thread never needs it.
    return none_or_raise(input::start_failsafe_hook());
}
PyMethodDef start_failsafe_hook = method<start_failsafe_hook_impl>("start_failsafe_hook");

PyObject* check_failsafe_triggered_impl() { return new_bool(input::failsafe_triggered()); }
PyMethodDef check_failsafe_triggered = method<check_failsafe_triggered_impl>("check_failsafe_triggered");

PyObject* reset_failsafe_triggered_impl() {
    input::reset_failsafe_triggered();
    return new_none();
}
PyMethodDef reset_failsafe_triggered = method<reset_failsafe_triggered_impl>("reset_failsafe_triggered");

}  // namespace rc::py::failsafe_py
