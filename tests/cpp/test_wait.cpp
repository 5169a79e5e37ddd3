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

namespace {

// A screen of 8 x 8 blocks of four grey levels at random, half of it flat:
// look-alikes for the search to weigh, and an area where a change reaches
// nothing.
struct Changing {
    GrayImage screen;
    GrayImage needle;
    std::mt19937 rng{11};

    Changing() {
        screen.width = 480;
        screen.height = 270;
        screen.pixels.assign(screen.width * screen.height, 128);
        const GrayImage blocks = noise(30, 34, 21);
        for (uint64_t y = 0; y < screen.height; ++y)
            for (uint64_t x = 0; x < 240; ++x)
                screen.pixels[y * screen.width + x] =
                    static_cast<uint8_t>(40 + 60 * (blocks.pixels[(y / 8) * 30 + x / 8] % 4));
        needle = cut(screen, 48, 40, 24, 24);
    }

    // Pastes `patch` at (x, y), returning the box it covers.
    Box paste(const GrayImage& patch, uint64_t x, uint64_t y) {
        const uint64_t w = std::min(patch.width, screen.width - x), h = std::min(patch.height, screen.height - y);
        for (uint64_t r = 0; r < h; ++r)
            for (uint64_t c = 0; c < w; ++c)
                screen.pixels[(y + r) * screen.width + x + c] = patch.pixels[r * patch.width + c];
        return Box{x, y, w, h};
    }

    // One small change: a copy of the needle (whole or in part), a block
    // of noise over an answer or anywhere, or a caret.
    Box change(const std::vector<std::optional<ScaledMatch>>& answers) {
        uint64_t x = rng() % (screen.width - 32), y = rng() % (screen.height - 32);
        switch (rng() % 5) {
            case 0: return paste(cut(needle, 0, 0, 16 + rng() % 9, 16 + rng() % 9), x, y);
            case 1: return paste(needle, 240 + rng() % 200, y);  // on the flat half, away from what was read
            case 2:
                for (const auto& a : answers)
                    if (a) {
                        x = a->x + rng() % 8;
                        y = a->y + rng() % 8;
                    }
                return paste(noise(12 + rng() % 21, 12 + rng() % 21, static_cast<unsigned>(rng())), x, y);
            case 3: return paste(noise(8 + rng() % 25, 8 + rng() % 25, static_cast<unsigned>(rng())), x, y);
            default: return paste(noise(2, 16, static_cast<unsigned>(rng())), x, y);
        }
    }
};

void expect_same(const std::vector<std::optional<ScaledMatch>>& a, const std::vector<std::optional<ScaledMatch>>& b,
                 int step) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].has_value(), b[i].has_value()) << "needle " << i << " after change " << step;
        if (!a[i]) continue;
        EXPECT_EQ(a[i]->x, b[i]->x) << step;
        EXPECT_EQ(a[i]->y, b[i]->y) << step;
        EXPECT_EQ(a[i]->width, b[i]->width) << step;
        EXPECT_EQ(a[i]->score, b[i]->score) << step;
    }
}

}  // namespace

TEST(ChangeSearch, AnswersAfterEveryChangeAsASearchOfTheWholeFrame) {
    // Scaled with and without the check, in two parts at ranges of their
    // own, and exact: each a run of small changes, the kept answers
    // compared with a fresh search after every one.
    struct Case {
        const char* name;
        bool scaled, verify, parts;
    };
    for (const Case& c : {Case{"scaled", true, false, false}, Case{"checked", true, true, false},
                          Case{"parts", true, false, true}, Case{"exact", false, false, false}}) {
        SCOPED_TRACE(c.name);
        Changing scene;
        NeedleSearch search;
        search.needles = {scene.needle, cut(scene.screen, 100, 120, 30, 20), noise(20, 20, 5)};
        search.use_scaled = c.scaled;
        search.scaled.confidence = c.scaled ? 0.7f : 0.9f;
        search.scaled.allow_inverted = true;
        search.scaled.verify = c.verify;
        if (c.parts) search.parts = {ScaledPart{0, 0, 200, 270, 0.8, 1.25}, ScaledPart{200, 0, 280, 270, 0.5, 2.0}};
        ChangeSearch kept(search, scene.screen.width, scene.screen.height);
        std::vector<std::optional<ScaledMatch>> answers = kept.update(scene.screen, Box{0, 0, 480, 270});
        expect_same(answers, locate_each(scene.screen, search), -1);
        size_t searched = 0, altered = 0;
        const int changes = 60;
        for (int step = 0; step < changes; ++step) {
            const Box box = scene.change(answers);
            const auto now = kept.update(scene.screen, box);
            expect_same(now, locate_each(scene.screen, search), step);
            for (size_t i = 0; i < now.size(); ++i)
                altered += now[i].has_value() != answers[i].has_value() || (now[i] && now[i]->x != answers[i]->x);
            answers = now;
            searched += kept.searched();
        }
        EXPECT_GT(altered, 5u);  // the changes do alter answers
        // Changes that reach nothing a search read are passed over.
        EXPECT_LT(searched, changes * search.needles.size() * (c.parts ? 2 : 1));
    }
}

TEST(ChangeSearch, ACaretWhereNothingWasReadSearchesNothingAgain) {
    Changing scene;
    NeedleSearch search;
    search.needles = {scene.needle};
    search.scaled.confidence = 0.6f;
    search.scaled.allow_inverted = true;
    search.scaled.verify = true;
    ChangeSearch kept(search, scene.screen.width, scene.screen.height);
    const auto first = kept.update(scene.screen, Box{0, 0, 480, 270});
    ASSERT_TRUE(first[0]);
    EXPECT_EQ(kept.searched(), 1u);
    for (const uint8_t level : {uint8_t{0}, uint8_t{255}, uint8_t{0}}) {
        const Box box = scene.paste(GrayImage{PixelBuffer(32, level), 2, 16}, 400, 120);  // on the flat half
        const auto now = kept.update(scene.screen, box);
        EXPECT_EQ(kept.searched(), 0u);
        expect_same(now, first, level);
    }
    // The needle's one copy painted over, and then a copy of it pasted
    // there, where nothing was read: the look at the change finds it.
    kept.update(scene.screen, scene.paste(noise(40, 40, 8), 40, 32));
    const Box box = scene.paste(scene.needle, 400, 120);
    const auto now = kept.update(scene.screen, box);
    EXPECT_EQ(kept.searched(), 1u);
    ASSERT_TRUE(now[0]);
    EXPECT_EQ(now[0]->x, 400u);
    EXPECT_EQ(now[0]->y, 120u);
    expect_same(now, locate_each(scene.screen, search), 0);
}
