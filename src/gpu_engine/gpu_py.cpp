// Python entry points of the GPU engine's device report and self-test.
#include "gpu_engine/device_report.h"
#include "gpu_engine/self_test.h"
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"

namespace rc::py {

PyObject* tinylocate_gpu_info(PyObject*, PyObject*) noexcept {
    return guarded([]() -> PyObject* {
        auto report = gpu::read_device_report();
        if (!report) return new_none();
        // Bytes that are not UTF-8 become U+FFFD, one per invalid sequence.
        PyObject* name = PyUnicode_DecodeUTF8(report->name.data(), static_cast<Py_ssize_t>(report->name.size()),
                                              "replace");
        return new_tuple(name, report->major, report->minor, report->total_bytes);
    });
}

PyObject* tinylocate_gpu_self_test(PyObject*, PyObject*) noexcept {
    return guarded([] { return new_bool(gpu::run_gpu_self_test()); });
}

}  // namespace rc::py
