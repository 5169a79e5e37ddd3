// Python entry point of the GDI capture.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/region.h"
#include "win/capture/capture.h"

namespace rc::py {

PyObject* capture_screen_gdi(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<RegionKind> signature("capture_screen_gdi",
                                                 Param<RegionKind>{"region", RegionKind::type{}});
    return guarded([&] {
        return signature.call(args, kwargs, [](const RegionKind::type& region) -> PyObject* {
            auto rect = capture::resolve_capture_rect(region);
            if (!rect) return raise(rect.failure());
            // The surface's pixels go straight into the new bytes; no Python
            // code runs in between that could capture on this thread again.
            auto pixels =
                without_lock([&] { return capture::capture_view(rect->left, rect->top, rect->width, rect->height); });
            if (!pixels) return raise(pixels.failure());
            return new_bytes(pixels->data, pixels->size);
        });
    });
}

}  // namespace rc::py
