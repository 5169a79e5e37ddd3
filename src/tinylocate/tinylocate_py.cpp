// Python entry points of TinyLocate: model info and inference.
#include "python/method.h"
#include "tinylocate/model_file.h"
#include "tinylocate/tln_model.h"

namespace rc::py::tinylocate_py {

PyObject* tinylocate_model_info_impl(const std::string& path) {
    // The size comes from the metadata, read before the file, and a missing
    // file is an OSError; everything the parse refuses, an unreadable file
    // included, is a ValueError.
    auto metadata = tln::file_metadata(path);
    if (!metadata) return raise_os_error(metadata.failure().message);
    auto model = tln::load_tln_model(path);
    if (!model) return raise_value_error(model.failure().message);
    return new_tuple(static_cast<uint64_t>(model->tensor_count), static_cast<uint64_t>(model->parameter_count),
                     static_cast<uint64_t>(metadata->size));
}
PyMethodDef tinylocate_model_info = method<tinylocate_model_info_impl>("tinylocate_model_info", Param<Str>{"path"});

PyObject* tinylocate_infer_impl(const std::string& /*model_path*/, ByteView /*reference_rgb*/,
                                uint64_t /*reference_width*/, uint64_t /*reference_height*/,
                                ByteView /*search_rgb*/, uint64_t /*search_width*/, uint64_t /*search_height*/) {
    return raise_not_built("tinylocate_infer");
}
PyMethodDef tinylocate_infer = method<tinylocate_infer_impl>(
    "tinylocate_infer", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"}, Param<U64>{"reference_width"},
    Param<U64>{"reference_height"}, Param<Bytes>{"search_rgb"}, Param<U64>{"search_width"},
    Param<U64>{"search_height"});

PyObject* tinylocate_infer_all_impl(const std::string& /*model_path*/, ByteView /*reference_rgb*/,
                                    uint64_t /*reference_width*/, uint64_t /*reference_height*/,
                                    ByteView /*search_rgb*/, uint64_t /*search_width*/, uint64_t /*search_height*/,
                                    double /*confidence*/, uint64_t /*limit*/) {
    return raise_not_built("tinylocate_infer_all");
}
PyMethodDef tinylocate_infer_all = method<tinylocate_infer_all_impl>(
    "tinylocate_infer_all", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"}, Param<U64>{"reference_width"},
    Param<U64>{"reference_height"}, Param<Bytes>{"search_rgb"}, Param<U64>{"search_width"},
    Param<U64>{"search_height"}, Param<F64>{"confidence"}, Param<U64>{"limit", 128});

}  // namespace rc::py::tinylocate_py
