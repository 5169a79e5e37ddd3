// Python entry points of template location.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/region.h"

namespace rc::py {

namespace {

// (pixels, width, height); pixels any sequence of 0..255 except a str.
using VariantKind = Tuple<Sequence<U8>, U64, U64>;
using VariantsKind = Sequence<VariantKind>;

}  // namespace

PyObject* locate_on_screen_rust(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Bytes, U64, U64, F64, RegionKind> signature(
        "locate_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
        Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}});
    return guarded([&] {
        return signature.call(args, kwargs, [](ByteView, uint64_t, uint64_t, double, const RegionKind::type&) {
            return raise_not_built("locate_on_screen_rust");
        });
    });
}

PyObject* locate_all_on_screen_rust(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Bytes, U64, U64, F64, RegionKind, U64> signature(
        "locate_all_on_screen_rust", Param<Bytes>{"needle_bytes"}, Param<U64>{"needle_w"}, Param<U64>{"needle_h"},
        Param<F64>{"confidence"}, Param<RegionKind>{"region", RegionKind::type{}}, Param<U64>{"max_results", 16});
    return guarded([&] {
        return signature.call(args, kwargs,
                              [](ByteView, uint64_t, uint64_t, double, const RegionKind::type&, uint64_t) {
                                  return raise_not_built("locate_all_on_screen_rust");
                              });
    });
}

PyObject* locate_variants_on_screen_rust(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<VariantsKind, F64, RegionKind> signature(
        "locate_variants_on_screen_rust", Param<VariantsKind>{"variants"}, Param<F64>{"confidence"},
        Param<RegionKind>{"region", RegionKind::type{}});
    return guarded([&] {
        return signature.call(args, kwargs, [](const VariantsKind::type&, double, const RegionKind::type&) {
            return raise_not_built("locate_variants_on_screen_rust");
        });
    });
}

}  // namespace rc::py
