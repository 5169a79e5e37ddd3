#include "tinylocate/inference.h"

#include <cmath>
#include <utility>

#include "gpu_engine/network/engine.h"

namespace rc::tln {

namespace {

// The bytes an image of that size reads, saturated at the maximum.
uint64_t image_bytes(uint64_t width, uint64_t height) {
    if (height != 0 && width > UINT64_MAX / height) return UINT64_MAX;
    const uint64_t pixels = width * height;
    return pixels > UINT64_MAX / 3 ? UINT64_MAX : 3 * pixels;
}

std::vector<uint8_t> copy_prefix(const uint8_t* data, uint64_t size, uint64_t wanted) {
    const uint64_t count = size < wanted ? size : wanted;
    return std::vector<uint8_t>(data, data + count);
}

}  // namespace

Result<float> check_confidence_and_limit(double confidence, uint64_t limit) {
    // Doubles outside [-1, 2] cannot round into [0, 1]; refusing them first
    // also keeps the narrowing below inside binary32's range.
    const bool in_reach = std::isfinite(confidence) && confidence >= -1.0 && confidence <= 2.0;
    const float c = in_reach ? static_cast<float>(confidence) : -1.0f;
    if (!(c >= 0.0f && c <= 1.0f) || limit < 1 || limit > kMaxInferLimit)
        return value_error("invalid TinyLocate confidence or result limit");
    return c;
}

InferenceRequest make_inference_request(SharedModel model, const uint8_t* reference, uint64_t reference_size,
                                        uint64_t reference_width, uint64_t reference_height, const uint8_t* search,
                                        uint64_t search_size, uint64_t search_width, uint64_t search_height,
                                        float confidence, uint64_t limit) {
    InferenceRequest request;
    request.model = std::move(model);
    request.reference = copy_prefix(reference, reference_size, image_bytes(reference_width, reference_height));
    request.reference_length = request.reference.size();
    request.reference_width = reference_width;
    request.reference_height = reference_height;
    request.search = copy_prefix(search, search_size, image_bytes(search_width, search_height));
    request.search_length = request.search.size();
    request.search_width = search_width;
    request.search_height = search_height;
    request.confidence = confidence;
    request.limit = limit;
    return request;
}

Result<std::vector<gpu::Detection>> run_inference(const InferenceRequest& request) {
    const gpu::RgbImage reference{request.reference.data(), request.reference_length, request.reference_width,
                                  request.reference_height};
    const gpu::RgbImage search{request.search.data(), request.search_length, request.search_width,
                               request.search_height};
    auto found = gpu::infer_detections(*request.model, reference, search, request.confidence, request.limit);
    if (!found) return os_error(std::move(found).failure().message);
    return found;
}

Result<gpu::Detection> best_detection(const std::vector<gpu::Detection>& detections) {
    if (detections.empty()) return os_error("empty TinyLocate output");
    return detections.front();
}

}  // namespace rc::tln
