// What tinylocate_infer and tinylocate_infer_all do between argument
// conversion and the result: validation, the request the engine runs without
// the interpreter lock, and the choice of what to return.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "gpu_engine/network/decode.h"
#include "tln/model_cache.h"

namespace rc::tln {

inline constexpr uint64_t kMaxInferLimit = 1024;

// The confidence rounded to binary32 (to nearest, ties to even), if it and
// the limit are acceptable: a finite value in [0, 1] after rounding (so -0.0,
// tiny negatives that round to it and 1 + 2^-24 pass) and a limit of 1 to
// 1024. Otherwise the ValueError "invalid TinyLocate confidence or result
// limit".
Result<float> check_confidence_and_limit(double confidence, uint64_t limit);

// Private copies of everything the engine needs, so that it runs on native
// values only once the interpreter lock is released.
struct InferenceRequest {
    SharedModel model;
    std::vector<uint8_t> reference;
    uint64_t reference_length = 0, reference_width = 0, reference_height = 0;
    std::vector<uint8_t> search;
    uint64_t search_length = 0, search_width = 0, search_height = 0;
    float confidence = 0.0f;
    uint64_t limit = 1;
};

// Copies the pixels the engine can read: the first 3 x width x height bytes
// (all of them when that product overflows; the engine refuses such sizes).
// The recorded lengths are those of the copies, which are short exactly when
// the caller's buffers are.
InferenceRequest make_inference_request(SharedModel model, const uint8_t* reference, uint64_t reference_size,
                                        uint64_t reference_width, uint64_t reference_height, const uint8_t* search,
                                        uint64_t search_size, uint64_t search_width, uint64_t search_height,
                                        float confidence, uint64_t limit);

// Runs the engine; every failure is an OSError kind.
Result<std::vector<gpu::Detection>> run_inference(const InferenceRequest& request);

// The best detection; OSError "empty TinyLocate output" when there is none.
Result<gpu::Detection> best_detection(const std::vector<gpu::Detection>& detections);

}  // namespace rc::tln
