// Python entry point of the GDI capture.
#include "python/method.h"
#include "python/region.h"
#include "win/capture/capture.h"

namespace rc::py::capture_py {

PyObject* capture_screen_gdi_impl(const RegionKind::type& region) {
    auto rect = capture::resolve_capture_rect(region);
    if (!rect) return raise(rect.failure());
    auto pixels = without_lock([&] { return capture::capture_bgra(rect->left, rect->top, rect->width, rect->height); });
    if (!pixels) return raise(pixels.failure());
    return new_bytes(pixels->data(), pixels->size());
}
PyMethodDef capture_screen_gdi =
    method<capture_screen_gdi_impl>("capture_screen_gdi", Param<RegionKind>{"region", RegionKind::type{}});

}  // namespace rc::py::capture_py
