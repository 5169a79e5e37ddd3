// Python entry points of the GPU engine's device report and self-test.
#include "gpu_engine/device_report.h"
#include "gpu_engine/self_test.h"
#include "python/method.h"

namespace rc::py::gpu_py {

PyObject* tinylocate_gpu_info_impl() {
    auto report = rc::gpu::read_device_report();
    if (!report) return new_none();
    // Bytes that are not UTF-8 become U+FFFD, one per invalid sequence.
    PyObject* name = PyUnicode_DecodeUTF8(report->name.data(), static_cast<Py_ssize_t>(report->name.size()), "replace");
    return new_tuple(name, report->major, report->minor, report->total_bytes);
}
PyMethodDef tinylocate_gpu_info = method<tinylocate_gpu_info_impl>("tinylocate_gpu_info");

PyObject* tinylocate_gpu_self_test_impl() { return new_bool(rc::gpu::run_gpu_self_test()); }
PyMethodDef tinylocate_gpu_self_test = method<tinylocate_gpu_self_test_impl>("tinylocate_gpu_self_test");

}  // namespace rc::py::gpu_py
