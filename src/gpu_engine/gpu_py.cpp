// Python entry points of the GPU engine.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"

namespace rc::py {

PyObject* tinylocate_gpu_info(PyObject*, PyObject*) noexcept {
    return guarded([] { return raise_not_built("tinylocate_gpu_info"); });
}

PyObject* tinylocate_gpu_self_test(PyObject*, PyObject*) noexcept {
    return guarded([] { return raise_not_built("tinylocate_gpu_self_test"); });
}

}  // namespace rc::py
