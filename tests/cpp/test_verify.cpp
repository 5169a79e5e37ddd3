// The placement check's features on inputs whose answers are known: a window
// that is the needle (every correlation 1), its inverse, a flat window (every
// correlation 0), extremes of 0 and 255, and sizes where the cell grid
// leaves cells too small to judge. The trees are checked against their numpy
// evaluation in tests/python/test_scaled_verify.py.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vision/scaled/correlation.h"
#include "vision/scaled/edges.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/scales.h"
#include "vision/scaled/verify.h"

using namespace rc::vision;

namespace {

GrayImage image(uint64_t w, uint64_t h, std::vector<uint8_t> px) {
    GrayImage g;
    g.width = w;
    g.height = h;
    g.pixels.assign(px.begin(), px.end());
    return g;
}

// Left half 0, right half 255: the extremes, one vertical edge.
GrayImage halves(uint64_t w, uint64_t h) {
    std::vector<uint8_t> px(w * h);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) px[y * w + x] = x < w / 2 ? 0 : 255;
    return image(w, h, px);
}

GrayImage noise(uint64_t w, uint64_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(w * h);
    for (auto& p : px) p = static_cast<uint8_t>(rng() & 255);
    return image(w, h, px);
}

// The needle placed at (x, y) of a haystack of `fill` (inverted on request).
GrayImage around(const GrayImage& needle, uint64_t W, uint64_t H, uint64_t x, uint64_t y, uint8_t fill, bool invert) {
    std::vector<uint8_t> px(W * H, fill);
    for (uint64_t r = 0; r < needle.height; ++r)
        for (uint64_t c = 0; c < needle.width; ++c) {
            const uint8_t v = needle.pixels[r * needle.width + c];
            px[(y + r) * W + x + c] = invert ? static_cast<uint8_t>(255 - v) : v;
        }
    return image(W, H, px);
}

double at(const Features& f, Feature k) { return f[static_cast<size_t>(k)]; }

Features features_at(const GrayImage& needle, const GrayImage& haystack, uint64_t x, uint64_t y,
                     const Standing& standing = Standing{0, 0.5, 0.25}) {
    const FloatImage r = resample(needle, needle.width, needle.height);
    return placement_features(summarise_needle(needle), r.pixels.data(), needle.width, needle.height, haystack, x, y,
                              0.5, 1.0, standing);
}

}  // namespace

TEST(PlacementCheck, TheNeedleItselfAgreesEverywhere) {
    // Sizes where a 4 x 4 grid leaves cells of 1 to 4 pixels a side, and odd ones.
    for (const auto& [w, h] : {std::pair<uint64_t, uint64_t>{3, 3}, {4, 4}, {5, 7}, {8, 8}, {9, 17}, {64, 33}}) {
        for (unsigned seed : {1u, 2u}) {
            const GrayImage needle = noise(w, h, seed);
            const GrayImage haystack = around(needle, w + 10, h + 6, 4, 3, 128, false);
            const Features f = features_at(needle, haystack, 4, 3);
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            EXPECT_NEAR(at(f, Feature::kUnweighted), 1.0, 1e-12);
            EXPECT_EQ(at(f, Feature::kInverted), 0.0);
            EXPECT_NEAR(at(f, Feature::kContrast), 1.0, 1e-12);
            // Grids whose cells are all too small to judge (4 x 4 cells of a
            // 3 x 3 needle) take the whole box's figure: 1 here too.
            for (Feature k : {Feature::kCellMin2, Feature::kCellMean2, Feature::kCellMin3, Feature::kCellMean3,
                              Feature::kCellMin4, Feature::kCellMean4})
                EXPECT_NEAR(at(f, k), 1.0, 1e-12);
            EXPECT_NEAR(at(f, Feature::kEdgeMagnitude), 1.0, 1e-12);
            EXPECT_NEAR(at(f, Feature::kEdgeVector), 1.0, 1e-12);
            EXPECT_EQ(at(f, Feature::kWidth), static_cast<double>(w));
            EXPECT_EQ(at(f, Feature::kHeight), static_cast<double>(h));
            EXPECT_EQ(at(f, Feature::kScore), 0.5);
        }
    }
}

TEST(PlacementCheck, AnInverseAgreesOnceTurnedBackAndIsMarked) {
    const GrayImage needle = halves(16, 12);
    const GrayImage haystack = around(needle, 40, 30, 10, 9, 0, true);
    const Features f = features_at(needle, haystack, 10, 9);
    EXPECT_EQ(at(f, Feature::kInverted), 1.0);
    EXPECT_NEAR(at(f, Feature::kUnweighted), 1.0, 1e-12);
    // The 2 x 2 cells are flat halves, none judged: the grid takes the whole
    // box's figure. The middle column of the 3 x 3 grid holds the edge.
    EXPECT_NEAR(at(f, Feature::kCellMean2), 1.0, 1e-12);
    EXPECT_NEAR(at(f, Feature::kCellMin3), 1.0, 1e-12);
    EXPECT_NEAR(at(f, Feature::kCellMean3), 1.0, 1e-12);
    EXPECT_NEAR(at(f, Feature::kEdgeVector), 1.0, 1e-12);
}

TEST(PlacementCheck, AFlatWindowCorrelatesWithNothing) {
    for (uint8_t fill : {uint8_t{0}, uint8_t{255}}) {
        const GrayImage needle = halves(20, 10);
        const GrayImage haystack = image(30, 20, std::vector<uint8_t>(600, fill));
        const Features f = features_at(needle, haystack, 5, 5);
        EXPECT_EQ(at(f, Feature::kUnweighted), 0.0);
        EXPECT_EQ(at(f, Feature::kContrast), 0.0);
        EXPECT_EQ(at(f, Feature::kEdgeMagnitude), 0.0);
        EXPECT_EQ(at(f, Feature::kEdgeVector), 0.0);
        // Every judged cell correlates 0; the 2 x 2 grid's flat halves judge
        // nothing and take the whole box's 0.
        EXPECT_EQ(at(f, Feature::kCellMin2), 0.0);
        EXPECT_EQ(at(f, Feature::kCellMin3), 0.0);
        EXPECT_EQ(at(f, Feature::kCellMean4), 0.0);
    }
}

TEST(PlacementCheck, StandingAmongThePlacements) {
    const GrayImage needle = noise(10, 10, 3);
    const GrayImage haystack = around(needle, 20, 20, 5, 5, 100, false);
    // (rank, best, following) -> rank, margin, share of the best; the score is 0.5.
    const Features second = features_at(needle, haystack, 5, 5, Standing{1, 0.8, 0.3});
    EXPECT_EQ(at(second, Feature::kRank), 1.0);
    EXPECT_DOUBLE_EQ(at(second, Feature::kMargin), 0.2);
    EXPECT_DOUBLE_EQ(at(second, Feature::kShareOfBest), 0.625);
    const Features last = features_at(needle, haystack, 5, 5, Standing{0, 0.5, 0.0});
    EXPECT_EQ(at(last, Feature::kMargin), 0.5);
    EXPECT_EQ(at(last, Feature::kShareOfBest), 1.0);
    EXPECT_EQ(at(features_at(needle, haystack, 5, 5, Standing{0, 0.0, 0.0}), Feature::kShareOfBest), 0.0);
}

TEST(PlacementCheck, NeedleSummaryKnowsItsAnswers) {
    // Two levels, 0 and 255, half each: entropy 1 bit, all within 4 of the
    // two commonest levels, a mode share of a half, std 127.5; the edge
    // pixels are the two columns either side of the step (Sobel 4 x 255).
    const NeedleSummary s = summarise_needle(halves(16, 8));
    EXPECT_DOUBLE_EQ(s.entropy, 1.0);
    EXPECT_DOUBLE_EQ(s.two_level_share, 1.0);
    EXPECT_DOUBLE_EQ(s.mode_share, 0.5);
    EXPECT_DOUBLE_EQ(s.std, 127.5);
    EXPECT_DOUBLE_EQ(s.edge_share, 2.0 / 16.0);
    // Ties between levels go to the lower one: 0, 1, 2 once each and 100
    // twice; the two commonest are 100 and 0, so 1 and 2 are within 4 too,
    // and 200 is not.
    const NeedleSummary t = summarise_needle(image(6, 1, {100, 0, 1, 100, 2, 200}));
    EXPECT_DOUBLE_EQ(t.two_level_share, 5.0 / 6.0);
    EXPECT_DOUBLE_EQ(t.mode_share, 2.0 / 6.0);
}

TEST(PlacementCheck, ProbabilityIsAProbability) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        const GrayImage needle = noise(12 + seed, 9 + seed % 5, seed);
        const GrayImage haystack = noise(60, 50, seed + 100);
        const Features f = features_at(needle, haystack, 7, 11);
        const double p = placement_probability(f);
        EXPECT_TRUE(p >= 0.0 && p <= 1.0) << p;
    }
    EXPECT_GT(kAcceptProbability, 0.0);
    EXPECT_LT(kAcceptProbability, 1.0);
}

// Placements that differ only in their score (the other placements' scores
// fixed): once the check takes one, it takes every higher one.
TEST(PlacementCheck, TheDecisionIsMonotoneInTheScore) {
    size_t taken_somewhere = 0, refused_somewhere = 0;
    for (unsigned seed = 0; seed < 48; ++seed) {
        // The needle over a screen where it is partly drowned in noise, from
        // a little to half: the features say "maybe", so the score decides.
        const GrayImage needle = noise(24, 16, seed);
        GrayImage haystack = around(needle, 60, 40, 20, 12, 128, seed % 2 == 1);
        std::mt19937 rng(seed + 50);
        const unsigned mask = 31u << (seed / 2 % 4);
        for (auto& p : haystack.pixels) p = static_cast<uint8_t>((p + (rng() & mask) + 1) / 2);
        const FloatImage r = resample(needle, needle.width, needle.height);
        const NeedleSummary summary = summarise_needle(needle);
        for (const Standing standing :
             {Standing{0, 0.0, 0.0}, Standing{0, 0.0, 0.3}, Standing{0, 0.0, 0.55}, Standing{1, 0.97, 0.4}}) {
            bool taken = false;
            for (double score = standing.following + 0.01; score < 0.96; score += 0.01) {
                Standing st = standing;
                if (st.rank == 0) st.best = score;
                const Features f = placement_features(summary, r.pixels.data(), needle.width, needle.height, haystack,
                                                      20, 12, score, 1.0, st);
                const bool now = trees_accept(f, st);
                EXPECT_TRUE(now || !taken) << "seed " << seed << " score " << score;
                EXPECT_TRUE(now || placement_probability(f) < kAcceptProbability) << "seed " << seed;
                taken = taken || now;
                refused_somewhere += !now;
            }
            taken_somewhere += taken;
        }
    }
    // The sweep must reach decisions both ways, or it shows nothing.
    EXPECT_GT(taken_somewhere, 0u);
    EXPECT_GT(refused_somewhere, 0u);
}

TEST(PlacementCheck, CopiesAtTwoSizesShowTheSameContent) {
    const GrayImage block = noise(8, 6, 7);
    // The block at (2, 2) in 3 x 3 pixel cells, and at (40, 2) in 2 x 2 ones.
    GrayImage haystack = image(80, 30, std::vector<uint8_t>(80 * 30, 90));
    for (uint64_t y = 0; y < 18; ++y)
        for (uint64_t x = 0; x < 24; ++x) haystack.pixels[(2 + y) * 80 + 2 + x] = block.pixels[(y / 3) * 8 + x / 3];
    for (uint64_t y = 0; y < 12; ++y)
        for (uint64_t x = 0; x < 16; ++x)
            haystack.pixels[(2 + y) * 80 + 40 + x] = static_cast<uint8_t>(255 - block.pixels[(y / 2) * 8 + x / 2]);
    EXPECT_TRUE(same_content(haystack, PlacedBox{2, 2, 24, 18}, PlacedBox{40, 2, 16, 12}));  // inverted counts
    EXPECT_TRUE(same_content(haystack, PlacedBox{40, 2, 16, 12}, PlacedBox{2, 2, 24, 18}));
    // The same block beside other pixels is not.
    EXPECT_FALSE(same_content(haystack, PlacedBox{2, 2, 24, 18}, PlacedBox{30, 2, 24, 18}));
    EXPECT_FALSE(same_content(haystack, PlacedBox{2, 2, 24, 18}, PlacedBox{60, 10, 16, 12}));  // flat
}
