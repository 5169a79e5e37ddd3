// Python entry points of the GPU engine.
#include "python/method.h"

namespace rc::py::gpu_py {

PyObject* tinylocate_gpu_info_impl() { return raise_not_built("tinylocate_gpu_info"); }
PyMethodDef tinylocate_gpu_info = method<tinylocate_gpu_info_impl>("tinylocate_gpu_info");

PyObject* tinylocate_gpu_self_test_impl() { return raise_not_built("tinylocate_gpu_self_test"); }
PyMethodDef tinylocate_gpu_self_test = method<tinylocate_gpu_self_test_impl>("tinylocate_gpu_self_test");

}  // namespace rc::py::gpu_py
