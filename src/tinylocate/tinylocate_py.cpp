// Python entry points of TinyLocate: model info and inference.
#include <string>
#include <vector>

#include "python/method.h"
#include "tinylocate/inference.h"
#include "tln/model_file.h"
#include "tln/tln_model.h"

namespace rc::py::tinylocate_py {

namespace {

PyObject* new_detection(const rc::gpu::Detection& d) { return new_tuple(d.x0, d.y0, d.x1, d.y1, d.score); }

// The model from the cache (ValueError), copies of the pixels, the engine
// without the interpreter lock (OSError).
Result<std::vector<rc::gpu::Detection>> infer(const std::string& model_path, ByteView reference, uint64_t rw,
                                              uint64_t rh, ByteView search, uint64_t sw, uint64_t sh, float confidence,
                                              uint64_t limit) {
    auto model = tln::load_cached_model(model_path);
    if (!model) return value_error(std::move(model).failure().message);
    const tln::InferenceRequest request = tln::make_inference_request(
        std::move(*model), reference.data, reference.size, rw, rh, search.data, search.size, sw, sh, confidence, limit);
    return without_lock([&] { return tln::run_inference(request); });
}

}  // namespace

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

PyObject* tinylocate_infer_impl(const std::string& model_path, ByteView reference_rgb, uint64_t reference_width,
                                uint64_t reference_height, ByteView search_rgb, uint64_t search_width,
                                uint64_t search_height) {
    auto found = infer(model_path, reference_rgb, reference_width, reference_height, search_rgb, search_width,
                       search_height, 0.0f, 1);
    if (!found) return raise(found.failure());
    auto best = tln::best_detection(*found);
    if (!best) return raise(best.failure());
    return new_detection(*best);
}
PyMethodDef tinylocate_infer =
    method<tinylocate_infer_impl>("tinylocate_infer", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"},
                                  Param<U64>{"reference_width"}, Param<U64>{"reference_height"},
                                  Param<Bytes>{"search_rgb"}, Param<U64>{"search_width"}, Param<U64>{"search_height"});

PyObject* tinylocate_infer_all_impl(const std::string& model_path, ByteView reference_rgb, uint64_t reference_width,
                                    uint64_t reference_height, ByteView search_rgb, uint64_t search_width,
                                    uint64_t search_height, double confidence, uint64_t limit) {
    auto checked_confidence = tln::check_confidence_and_limit(confidence, limit);
    if (!checked_confidence) return raise(checked_confidence.failure());
    auto found = infer(model_path, reference_rgb, reference_width, reference_height, search_rgb, search_width,
                       search_height, *checked_confidence, limit);
    if (!found) return raise(found.failure());
    return new_list(*found, new_detection);
}
PyMethodDef tinylocate_infer_all = method<tinylocate_infer_all_impl>(
    "tinylocate_infer_all", Param<Str>{"model_path"}, Param<Bytes>{"reference_rgb"}, Param<U64>{"reference_width"},
    Param<U64>{"reference_height"}, Param<Bytes>{"search_rgb"}, Param<U64>{"search_width"}, Param<U64>{"search_height"},
    Param<F64>{"confidence"}, Param<U64>{"limit", 128});

}  // namespace rc::py::tinylocate_py
