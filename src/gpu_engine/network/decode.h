// From the heads' read-backs to ranked, non-overlapping detections.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rc::gpu {

// One result; box edges as fractions of the search image, score in 0..1.
struct Detection {
    float x0, y0, x1, y1, score;
};

// Decodes an objectness map (height x width logits) and a box map (four
// planes of the same grid: left, top, right and bottom extents), keeps the
// cells whose score is at least `confidence`, ranks them by score in the IEEE
// total order (stable, so ties stay in grid order) and suppresses greedily
// every box whose intersection-over-union with a kept one exceeds 0.45, up
// to `limit` detections. The caller has checked the sizes:
// objectness.size() == height * width and boxes.size() == 4 * height * width.
std::vector<Detection> decode_detections(std::span<const float> objectness, std::span<const float> boxes,
                                         uint64_t height, uint64_t width, float confidence, uint64_t limit);

// The steps, for tests.
float logistic(float logit);  // 1 / (expf(-t) + 1), each step rounded to binary32
std::vector<Detection> decode_candidates(std::span<const float> objectness, std::span<const float> boxes,
                                         uint64_t height, uint64_t width, float confidence);
void rank_by_score(std::vector<Detection>& candidates);
float intersection_over_union(const Detection& a, const Detection& b);
std::vector<Detection> suppress_overlaps(const std::vector<Detection>& ranked, uint64_t limit);

}  // namespace rc::gpu
