// Python entry points of TinyLocate: model info and inference.
#include "python/binding.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "tinylocate/model_file.h"
#include "tinylocate/tln_model.h"

namespace rc::py {

PyObject* tinylocate_model_info(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Str> signature("tinylocate_model_info", Param<Str>{"path"});
    return guarded([&] {
        return signature.call(args, kwargs, [](const std::string& path) -> PyObject* {
            // The size comes from the metadata, read before the file, and a
            // missing file is an OSError; everything the parse refuses,
            // an unreadable file included, is a ValueError.
            auto metadata = tln::file_metadata(path);
            if (!metadata) return raise_os_error(metadata.failure().message);
            auto model = tln::load_tln_model(path);
            if (!model) return raise_value_error(model.failure().message);
            return new_tuple(static_cast<uint64_t>(model->tensor_count), static_cast<uint64_t>(model->parameter_count),
                             static_cast<uint64_t>(metadata->size));
        });
    });
}

PyObject* tinylocate_infer(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Str, Bytes, U64, U64, Bytes, U64, U64> signature(
        "tinylocate_infer", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"}, Param<U64>{"reference_width"},
        Param<U64>{"reference_height"}, Param<Bytes>{"search_rgb"}, Param<U64>{"search_width"},
        Param<U64>{"search_height"});
    return guarded([&] {
        return signature.call(args, kwargs, [](const std::string&, ByteView, uint64_t, uint64_t, ByteView, uint64_t,
                                               uint64_t) { return raise_not_built("tinylocate_infer"); });
    });
}

PyObject* tinylocate_infer_all(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const Signature<Str, Bytes, U64, U64, Bytes, U64, U64, F64, U64> signature(
        "tinylocate_infer_all", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"},
        Param<U64>{"reference_width"}, Param<U64>{"reference_height"}, Param<Bytes>{"search_rgb"},
        Param<U64>{"search_width"}, Param<U64>{"search_height"}, Param<F64>{"confidence"}, Param<U64>{"limit", 128});
    return guarded([&] {
        return signature.call(args, kwargs,
                              [](const std::string&, ByteView, uint64_t, uint64_t, ByteView, uint64_t, uint64_t,
                                 double, uint64_t) { return raise_not_built("tinylocate_infer_all"); });
    });
}

}  // namespace rc::py
