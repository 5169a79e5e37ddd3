// The engine's entry point: both images through the encoder, the reference
// reduced to one unit vector and correlated with every position of the search
// features, the objectness and box heads on the fused map, two read-backs and
// the decoding into ranked detections.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "gpu_engine/network/decode.h"
#include "gpu_engine/network/upload.h"
#include "tln/tln_model.h"

namespace rc::gpu {

// Runs on the calling thread's runtime and touches no Python object. Every
// failure is an OSError-kind message: re-entry on the thread, "short RGB
// input" (the reference is checked before the search image is looked at, and
// the search image only once the reference is encoded), a tensor missing from
// the model or of the wrong shape, a driver failure. All GPU work is enqueued
// without waiting; the host blocks once, at the first read-back. At most
// `limit` detections, best first; a limit of 0 gives none.
Result<std::vector<Detection>> infer_detections(const tln::TlnModel& model, const RgbImage& reference,
                                                const RgbImage& search, float confidence, uint64_t limit);

}  // namespace rc::gpu
