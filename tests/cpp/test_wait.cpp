// Several needles on one frame, and the change between two frames that the
// waits search.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "vision/scaled/find_scaled.h"
#include "vision/scaled/pyramid.h"
#include "vision/wait.h"

using namespace rc::vision;

namespace {

GrayImage noise(uint64_t width, uint64_t height, unsigned seed) {
    std::mt19937 rng(seed);
    GrayImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(width * height);
    for (auto& p : image.pixels) p = static_cast<uint8_t>(rng() % 256);
    return image;
}

GrayImage cut(const GrayImage& image, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    GrayImage out;
    out.width = width;
    out.height = height;
    for (uint64_t r = 0; r < height; ++r)
        for (uint64_t c = 0; c < width; ++c) out.pixels.push_back(image.pixels[(y + r) * image.width + x + c]);
    return out;
}

// A screen of smooth blocks with a needle of its own shown 1.25 times larger.
struct Scene {
    GrayImage screen = noise(480, 270, 3);
    NeedleSearch search;

    Scene() {
        // The first needle: a block of the screen; the second: blocks of 4 x 4
        // of their own levels, drawn 5 x 5 on the screen; the third: absent.
        search.needles.push_back(cut(screen, 40, 30, 24, 18));
        GrayImage blocks = noise(8, 6, 9);
        search.needles.push_back(GrayImage{});
        GrayImage& scaled = search.needles.back();
        scaled.width = 32;
        scaled.height = 24;
        for (uint64_t y = 0; y < 24; ++y)
            for (uint64_t x = 0; x < 32; ++x) scaled.pixels.push_back(blocks.pixels[(y / 4) * 8 + x / 4]);
        for (uint64_t y = 0; y < 30; ++y)
            for (uint64_t x = 0; x < 40; ++x)
                screen.pixels[(200 + y) * screen.width + 300 + x] = blocks.pixels[(y / 5) * 8 + x / 5];
        search.needles.push_back(noise(20, 20, 77));
        search.scaled.confidence = 0.8f;
        search.scaled.allow_inverted = true;
        search.scaled.verify = false;
    }
};

void expect_same(const std::optional<ScaledMatch>& a, const std::vector<ScaledMatch>& alone) {
    ASSERT_EQ(a.has_value(), !alone.empty());
    if (!a) return;
    EXPECT_EQ(a->x, alone[0].x);
    EXPECT_EQ(a->y, alone[0].y);
    EXPECT_EQ(a->width, alone[0].width);
    EXPECT_EQ(a->height, alone[0].height);
    EXPECT_EQ(a->score, alone[0].score);
    EXPECT_EQ(a->scale, alone[0].scale);
}

}  // namespace

TEST(LocateEach, EveryNeedleAnswersAsItsOwnSearchWouldOnOneSharedPyramid) {
    const Scene scene;
    for (bool verify : {false, true}) {
        NeedleSearch search = scene.search;
        search.scaled.verify = verify;
        const auto each = locate_each(scene.screen, search);
        ASSERT_EQ(each.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            expect_same(each[i], find_scaled(scene.screen, search.needles[i], search.scaled));
        ASSERT_TRUE(each[0] && each[1]);
        EXPECT_EQ(each[0]->x, 40u);
        EXPECT_EQ(each[1]->x, 300u);
        EXPECT_EQ(each[1]->scale, 1.25);
        EXPECT_FALSE(each[2]) << "verify " << verify;
    }
}

TEST(LocateEach, ExactMatchingGivesTheSimilarityAtScaleOne) {
    Scene scene;
    scene.search.use_scaled = false;
    scene.search.scaled.confidence = 0.99f;
    const auto each = locate_each(scene.screen, scene.search);
    ASSERT_TRUE(each[0]);
    EXPECT_EQ(each[0]->x, 40u);
    EXPECT_EQ(each[0]->y, 30u);
    EXPECT_EQ(each[0]->score, 1.0f);
    EXPECT_EQ(each[0]->scale, 1.0);
    EXPECT_FALSE(each[1]);  // shown larger: no exact copy
    const auto best = best_found(each);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->first, 0u);
}

TEST(LocateEachThreads, TwoThreadsSearchingSeveralNeedlesAgreeWithOneAlone) {
    // Each call searches its needles at once on the pool, over one pyramid
    // whose levels the first search to need them makes.
    const Scene scene;
    const auto alone = locate_each(scene.screen, scene.search);
    std::vector<std::optional<ScaledMatch>> results[2];
    std::thread a([&] { results[0] = locate_each(scene.screen, scene.search); });
    std::thread b([&] { results[1] = locate_each(scene.screen, scene.search); });
    a.join();
    b.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), alone.size());
        for (size_t i = 0; i < r.size(); ++i) {
            ASSERT_EQ(r[i].has_value(), alone[i].has_value());
            if (r[i]) {
                EXPECT_EQ(r[i]->score, alone[i]->score);
            }
        }
    }
}

TEST(ChangedBox, TheSmallestBoxHoldingEveryChangedPixel) {
    const uint64_t w = 37, h = 11;  // rows of 148 bytes: not a multiple of any word
    const std::vector<uint8_t> a(w * h * 4, 0);
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> changed;  // (x, y) of pixels changed
        size_t byte;                                         // which of the four bytes
        Box expected;
    };
    const Case cases[] = {
        {{}, 0, Box{}},
        {{{0, 0}}, 0, Box{0, 0, 1, 1}},
        {{{36, 10}}, 3, Box{36, 10, 1, 1}},  // the fourth byte counts too
        {{{5, 2}, {30, 8}}, 1, Box{5, 2, 26, 7}},
        {{{30, 2}, {5, 8}}, 2, Box{5, 2, 26, 7}},
        {{{0, 5}, {36, 5}}, 0, Box{0, 5, 37, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = a;
        for (auto [x, y] : c.changed) b[(y * w + x) * 4 + c.byte] = 255;
        const Box got = changed_box(a.data(), b.data(), w, h);
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.empty(), c.changed.empty());
    }
}
