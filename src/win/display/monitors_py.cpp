// Python entry point of the monitor query.
#include "python/method.h"
#include "win/display/monitors.h"

namespace rc::py::monitors_py {

namespace {

PyObject* new_rect(const display::MonitorRect& r) { return new_tuple(r.left, r.top, r.width, r.height); }

// ((left, top, width, height), (work ...), dpi, scale, is_primary, device_name)
PyObject* new_monitor(const display::Monitor& m) {
    PyObject* rect = new_rect(m.rect);
    PyObject* work = nullptr;
    try {
        work = new_rect(m.work);
    } catch (...) {
        Py_DECREF(rect);
        throw;
    }
    // The name came from UTF-16 through a conversion that leaves no invalid
    // sequence; a null here is a failure that new_tuple reports.
    PyObject* name = PyUnicode_DecodeUTF8(m.device_name.data(), static_cast<Py_ssize_t>(m.device_name.size()), nullptr);
    const double scale = static_cast<double>(m.dpi) / display::kBaseDpi;
    return new_tuple(rect, work, m.dpi, scale, m.primary, name);
}

}  // namespace

PyObject* get_monitors_impl() {
    auto monitors = without_lock([] { return display::list_monitors(); });
    if (!monitors) return raise(monitors.failure());
    return new_list(*monitors, new_monitor);
}
PyMethodDef get_monitors = method<get_monitors_impl>("get_monitors");

}  // namespace rc::py::monitors_py
