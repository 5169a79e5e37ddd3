// Python entry point of the GDI capture.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/region.h"

namespace rc::py {

PyObject* capture_screen_gdi(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<RegionKind> signature("capture_screen_gdi",
                                                 Param<RegionKind>{"region", RegionKind::type{}});
    return guarded([&] {
        return signature.call(args, kwargs, [](const RegionKind::type&) { return raise_not_built("capture_screen_gdi"); });
    });
}

}  // namespace rc::py
