// Built with floating-point contraction off (see build.cmake): the box
// arithmetic and the intersection-over-union are defined as separately
// rounded binary32 operations, and a fused multiply-add in the union would
// move boxes across the 0.45 threshold on some targets only.
#include "gpu_engine/network/decode.h"

#include <algorithm>
#include <bit>
#include <cmath>

// The build flag says the same; the pragmas keep it true for a build that
// misses the flag (clang and clang-cl read the standard pragma, MSVC its own).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace rc::gpu {

namespace {

constexpr float kMaxOverlap = 0.45f;   // 0x3EE66666
constexpr float kMinUnion = 1e-6f;     // 0x358637BD

// A key whose signed integer order is the IEEE 754 total order of binary32:
// negative values have their magnitude bits reversed, so -NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN.
int32_t total_order_key(float value) {
    const int32_t bits = std::bit_cast<int32_t>(value);
    return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

float area(const Detection& d) { return std::max(0.0f, d.x1 - d.x0) * std::max(0.0f, d.y1 - d.y0); }

}  // namespace

float logistic(float logit) {
    const float e = std::exp(-logit);  // the C library's expf
    const float denominator = e + 1.0f;
    return 1.0f / denominator;
}

std::vector<Detection> decode_candidates(std::span<const float> objectness, std::span<const float> boxes,
                                         uint64_t height, uint64_t width, float confidence) {
    const uint64_t plane = height * width;
    const float h = static_cast<float>(height);
    const float w = static_cast<float>(width);
    std::vector<Detection> candidates;
    for (uint64_t i = 0; i < plane; ++i) {
        const float score = logistic(objectness[i]);
        // Written so that a NaN score (from NaN logits) is never a candidate:
        // "confidence > score" is false for NaN and would admit it.
        if (!(score >= confidence)) continue;
        const float cx = (static_cast<float>(i % width) + 0.5f) / w;
        const float cy = (static_cast<float>(i / width) + 0.5f) / h;
        Detection d;
        d.x0 = std::min(1.0f, std::max(0.0f, cx - logistic(boxes[i])));
        d.y0 = std::min(1.0f, std::max(0.0f, cy - logistic(boxes[plane + i])));
        d.x1 = std::min(1.0f, logistic(boxes[2 * plane + i]) + cx);
        d.y1 = std::min(1.0f, logistic(boxes[3 * plane + i]) + cy);
        d.score = score;
        candidates.push_back(d);
    }
    return candidates;
}

void rank_by_score(std::vector<Detection>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Detection& a, const Detection& b) {
        return total_order_key(a.score) > total_order_key(b.score);
    });
}

float intersection_over_union(const Detection& c, const Detection& k) {
    const float iw = std::max(0.0f, std::min(c.x1, k.x1) - std::max(c.x0, k.x0));
    const float ih = std::max(0.0f, std::min(c.y1, k.y1) - std::max(c.y0, k.y0));
    const float inter = iw * ih;
    const float sum = area(k) + area(c);
    const float union_area = sum - inter;
    return inter / std::max(union_area, kMinUnion);
}

std::vector<Detection> suppress_overlaps(const std::vector<Detection>& ranked, uint64_t limit) {
    std::vector<Detection> kept;
    if (limit == 0) return kept;
    for (const Detection& c : ranked) {
        const bool overlaps = std::any_of(
            kept.begin(), kept.end(), [&](const Detection& k) { return intersection_over_union(c, k) > kMaxOverlap; });
        if (overlaps) continue;
        kept.push_back(c);
        if (kept.size() >= limit) break;
    }
    return kept;
}

std::vector<Detection> decode_detections(std::span<const float> objectness, std::span<const float> boxes,
                                         uint64_t height, uint64_t width, float confidence, uint64_t limit) {
    std::vector<Detection> candidates = decode_candidates(objectness, boxes, height, width, confidence);
    rank_by_score(candidates);
    return suppress_overlaps(candidates, limit);
}

}  // namespace rc::gpu
