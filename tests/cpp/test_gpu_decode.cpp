// Decoding, ranking and suppression of detections, on crafted head outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gpu_engine/network/decode.h"

namespace {

using rc::gpu::decode_detections;
using rc::gpu::Detection;
using rc::gpu::intersection_over_union;
using rc::gpu::logistic;
using rc::gpu::rank_by_score;
using rc::gpu::suppress_overlaps;

constexpr float kThreshold = 0.45f;
constexpr float kVeryNegative = -100.0f;  // logistic gives exactly 0: a zero-sized box at the cell centre

// Head outputs of an H x W grid: objectness logits and four planes of box logits.
struct Heads {
    uint64_t height, width;
    std::vector<float> objectness, boxes;
    Heads(uint64_t h, uint64_t w, float logit = 0.0f, float box = kVeryNegative)
        : height(h), width(w), objectness(h * w, logit), boxes(4 * h * w, box) {}
    std::vector<Detection> decode(float confidence, uint64_t limit) const {
        return decode_detections(objectness, boxes, height, width, confidence, limit);
    }
};

TEST(GpuDecode, LogisticKnownValues) {
    EXPECT_EQ(logistic(0.0f), 0.5f);
    EXPECT_EQ(logistic(20.0f), 1.0f);  // expf(-20) + 1 rounds to 1
    EXPECT_EQ(logistic(-200.0f), 0.0f);  // 1 / (inf + 1)
    EXPECT_LT(logistic(16.0f), 1.0f);
    EXPECT_EQ(logistic(std::numeric_limits<float>::infinity()), 1.0f);
}

TEST(GpuDecode, CellCentresAndClamping) {
    // Cell (row 1, col 2) of a 2 x 4 grid: extents of 0.5 (logit 0) on every side.
    Heads heads(2, 4);
    const size_t plane = 8, cell = 6;
    heads.objectness[cell] = 5.0f;
    for (size_t c = 0; c < 4; ++c) heads.boxes[c * plane + cell] = 0.0f;
    const auto found = heads.decode(0.9f, 10);
    ASSERT_EQ(found.size(), 1u);
    const float cx = 2.5f / 4.0f, cy = 1.5f / 2.0f;
    EXPECT_EQ(found[0].x0, cx - 0.5f);
    EXPECT_EQ(found[0].y0, cy - 0.5f);
    EXPECT_EQ(found[0].x1, 1.0f);  // 0.625 + 0.5, clamped at the right
    EXPECT_EQ(found[0].y1, 1.0f);  // 0.75 + 0.5, clamped at the bottom
    EXPECT_EQ(found[0].score, logistic(5.0f));

    // Extents of 1 (logit 100) reach past every edge of the image.
    Heads wide(2, 4, 0.0f, 100.0f);
    const auto whole = wide.decode(0.0f, 1);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].x0, 0.0f);
    EXPECT_EQ(whole[0].y0, 0.0f);
    EXPECT_EQ(whole[0].x1, 1.0f);
    EXPECT_EQ(whole[0].y1, 1.0f);
}

TEST(GpuDecode, ConfidenceBoundaries) {
    Heads heads(1, 3);
    heads.objectness = {20.0f, 16.0f, 0.0f};  // scores 1.0, just below 1.0, 0.5
    EXPECT_EQ(heads.decode(1.0f, 10).size(), 1u);  // only an exact 1.0
    EXPECT_EQ(heads.decode(0.5f, 10).size(), 3u);  // a score equal to the confidence counts
    EXPECT_EQ(heads.decode(std::nextafter(0.5f, 1.0f), 10).size(), 2u);
    EXPECT_EQ(heads.decode(-0.0f, 10).size(), 3u);

    // A NaN logit gives a NaN score, which no confidence admits, 0 and 1 included.
    Heads broken(1, 3);
    broken.objectness = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), 0.0f};
    for (float confidence : {0.0f, -0.0f, 0.5f, 1.0f}) {
        const auto found = broken.decode(confidence, 10);
        EXPECT_EQ(found.size(), confidence <= 0.5f ? 1u : 0u) << confidence;
        for (const Detection& d : found) EXPECT_EQ(d.score, 0.5f);
    }

    Heads silent(3, 3, -200.0f);  // every score exactly 0
    EXPECT_EQ(silent.decode(0.0f, 100).size(), 9u);  // confidence 0 admits every cell
    EXPECT_TRUE(Heads(0, 5).decode(0.0f, 100).empty());
}

TEST(GpuDecode, EqualScoresKeepGridOrderAndZeroAreaBoxesNeverSuppress) {
    Heads heads(3, 4);  // all scores 0.5, all boxes of zero area
    const auto found = heads.decode(0.0f, 100);
    ASSERT_EQ(found.size(), 12u);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].x0, (static_cast<float>(i % 4) + 0.5f) / 4.0f) << i;
        EXPECT_EQ(found[i].y0, (static_cast<float>(i / 4) + 0.5f) / 3.0f) << i;
    }
    // Two identical zero-area boxes: union floored at 1e-6, intersection 0.
    const Detection point{0.5f, 0.5f, 0.5f, 0.5f, 0.9f};
    EXPECT_EQ(intersection_over_union(point, point), 0.0f);
    EXPECT_EQ(suppress_overlaps({point, point, point}, 10).size(), 3u);
}

TEST(GpuDecode, LimitStopsTheWalk) {
    Heads heads(4, 4);
    for (size_t i = 0; i < 16; ++i) heads.objectness[i] = static_cast<float>(i);
    for (uint64_t limit : {1u, 3u, 16u, 1024u}) {
        const auto found = heads.decode(0.0f, limit);
        ASSERT_EQ(found.size(), std::min<uint64_t>(limit, 16)) << limit;
        EXPECT_EQ(found[0].score, logistic(15.0f));  // the best cell first
    }
    EXPECT_TRUE(heads.decode(0.0f, 0).empty());
}

// A box inside the unit square whose IoU with it is `target` or the next
// binary32 value above it, found by walking the width one unit in the last
// place at a time (the IoU is monotonic in it).
Detection box_with_iou(bool just_above) {
    const Detection outer{0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    for (float w = 0.44f; w < 0.46f; w = std::nextafter(w, 1.0f)) {
        const Detection inner{0.0f, 0.0f, w, 1.0f, 0.5f};
        const float iou = intersection_over_union(inner, outer);
        if (!just_above && iou == kThreshold) return inner;
        if (just_above && iou > kThreshold) return inner;
    }
    ADD_FAILURE() << "no box found";
    return outer;
}

TEST(GpuDecode, AnOverlapOfExactlyThresholdIsKept) {
    const Detection outer{0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
    const Detection at = box_with_iou(false);
    const Detection above = box_with_iou(true);
    EXPECT_EQ(std::bit_cast<uint32_t>(kThreshold), 0x3EE66666u);
    EXPECT_EQ(suppress_overlaps({outer, at}, 10).size(), 2u);
    const auto kept = suppress_overlaps({outer, above}, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].score, 1.0f);
}

TEST(GpuDecode, RankingUsesTheTotalOrderAndIsStable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Detection> d = {
        {0, 0, 0, 0, 0.5f}, {1, 0, 0, 0, -0.0f}, {2, 0, 0, 0, nan},  {3, 0, 0, 0, 0.0f},
        {4, 0, 0, 0, 1.0f}, {5, 0, 0, 0, 0.5f},  {6, 0, 0, 0, -nan},
    };
    rank_by_score(d);
    std::vector<float> order;
    for (const Detection& x : d) order.push_back(x.x0);
    // +NaN first, -NaN last, +0 before -0, equal scores in their first order.
    EXPECT_EQ(order, (std::vector<float>{2, 4, 0, 5, 3, 1, 6}));
}

TEST(GpuDecode, RandomHeadsKeepEveryInvariant) {
    std::mt19937 rng(11);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    for (int round = 0; round < 20; ++round) {
        Heads heads(9, 13);
        for (float& v : heads.objectness) v = logit(rng);
        for (float& v : heads.boxes) v = logit(rng) - 2.0f;
        const float confidence = round % 2 ? 0.0f : 0.3f;
        const uint64_t limit = 1 + static_cast<uint64_t>(round) * 3;
        const auto kept = heads.decode(confidence, limit);
        ASSERT_LE(kept.size(), limit);
        ASSERT_FALSE(kept.empty());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_GE(kept[i].score, confidence);
            EXPECT_TRUE(kept[i].x0 >= 0 && kept[i].y0 >= 0 && kept[i].x1 <= 1 && kept[i].y1 <= 1);
            if (i > 0) {
                EXPECT_GE(kept[i - 1].score, kept[i].score);
            }
            for (size_t j = 0; j < i; ++j) EXPECT_LE(intersection_over_union(kept[i], kept[j]), kThreshold);
        }
        // Greedy: a candidate ranked above the last kept one and not kept
        // overlaps some kept detection ranked above it.
        auto candidates = rc::gpu::decode_candidates(heads.objectness, heads.boxes, 9, 13, confidence);
        rank_by_score(candidates);
        size_t next = 0;
        for (const Detection& c : candidates) {
            if (next == kept.size()) break;
            if (std::memcmp(&c, &kept[next], sizeof c) == 0) {
                ++next;
                continue;
            }
            bool overlaps = false;
            for (size_t j = 0; j < next; ++j) overlaps = overlaps || intersection_over_union(c, kept[j]) > kThreshold;
            EXPECT_TRUE(overlaps);
        }
        EXPECT_EQ(next, kept.size());
    }
}

}  // namespace
