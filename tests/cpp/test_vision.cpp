// Grey conversion, scoring, searches and the coarse-to-fine best match.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vision/exact/best_match.h"
#include "vision/exact/kernels.h"
#include "vision/exact/phases.h"
#include "vision/exact/score.h"
#include "vision/exact/search.h"
#include "vision/grayscale.h"

using namespace rc::vision;

namespace {

GrayImage random_image(uint64_t width, uint64_t height, uint32_t seed, int spread = 256) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, spread - 1);
    GrayImage image{PixelBuffer(width * height), width, height};
    for (auto& p : image.pixels) p = static_cast<uint8_t>(byte(rng));
    return image;
}

GrayImage crop(const GrayImage& image, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    GrayImage out{{}, width, height};
    for (uint64_t r = 0; r < height; ++r)
        out.pixels.insert(out.pixels.end(), image.pixels.begin() + (y + r) * image.width + x,
                          image.pixels.begin() + (y + r) * image.width + x + width);
    return out;
}

void paste(GrayImage& image, const GrayImage& patch, uint64_t x, uint64_t y) {
    for (uint64_t r = 0; r < patch.height; ++r)
        std::memcpy(&image.pixels[(y + r) * image.width + x], &patch.pixels[r * patch.width], patch.width);
}

// Scans every row on the calling thread with the reference kernel: the
// definition the fast paths are compared with.
std::vector<MatchCandidate> exhaustive(const GrayImage& hay, const GrayImage& needle, float threshold, size_t limit) {
    limit_simd_level(SimdLevel::none);
    std::vector<MatchCandidate> all;
    const uint64_t norm = 255 * needle.width * needle.height;
    RowContext c{hay.pixels.data(),
                 hay.pixels.size(),
                 hay.width,
                 needle.pixels.data(),
                 needle.width,
                 needle.height,
                 0,
                 hay.width - needle.width,
                 SIZE_MAX,
                 max_sad(norm, threshold),
                 norm};
    for (uint64_t y = 0; y + needle.height <= hay.height; ++y) {
        auto row = scan_row(c, y);
        all.insert(all.end(), row.begin(), row.end());
    }
    limit_simd_level(SimdLevel::avx512bw);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return ranks_before(a, b); });
    if (all.size() > limit) all.resize(limit);
    return all;
}

std::string text(const std::vector<MatchCandidate>& list) {
    std::string out;
    for (auto& c : list)
        out += "(" + std::to_string(c.x) + "," + std::to_string(c.y) + " sad " + std::to_string(c.sad) + ") ";
    return out;
}

struct Levels : ::testing::Test {
    void TearDown() override { limit_simd_level(SimdLevel::avx512bw); }
};

// What find_all_matches must return, found the slow way: every tile of
// `step` placements ranked exhaustively (each keeping twice the results,
// at most 16), the tiles' candidates merged in candidate order, then greedy
// suppression of placements closer than the needle's size; as "x,y " text.
std::string tiled_reference(const GrayImage& hay, const GrayImage& needle, float confidence, size_t max_results,
                            uint64_t step) {
    const uint64_t max_x = hay.width - needle.width, max_y = hay.height - needle.height;
    const uint64_t keep = std::min<size_t>(2 * max_results, 16);
    std::vector<MatchCandidate> all;
    for (uint64_t ty = 0; ty <= max_y; ty += step) {
        for (uint64_t tx = 0; tx <= max_x; tx += step) {
            GrayImage tile = crop(hay, tx, ty, std::min(max_x + 1 - tx, step) + needle.width - 1,
                                  std::min(max_y + 1 - ty, step) + needle.height - 1);
            for (MatchCandidate c : exhaustive(tile, needle, confidence, keep)) {
                c.x += tx;
                c.y += ty;
                all.push_back(c);
            }
        }
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return ranks_before(a, b); });
    std::string expected;
    std::vector<MatchCandidate> accepted;
    for (auto& c : all) {
        bool clear = std::none_of(accepted.begin(), accepted.end(), [&](auto& a) {
            return (c.x > a.x ? c.x - a.x : a.x - c.x) < needle.width &&
                   (c.y > a.y ? c.y - a.y : a.y - c.y) < needle.height;
        });
        if (clear && accepted.size() < max_results) {
            accepted.push_back(c);
            expected += std::to_string(c.x) + "," + std::to_string(c.y) + " ";
        }
    }
    return expected;
}

}  // namespace

TEST(MaxSad, ThresholdsMapToLimitsOnTheSum) {
    struct Case {
        uint64_t norm;
        float threshold;
        uint64_t expected;
    } cases[] = {
        {25500, 0.9f, 2550},  // 1 - 0.9f is a little above 0.1; the product rounds down
        {25500, 1.0f, 0},
        {25500, 0.0f, 25500},
        {25500, 1.5f, 0},
        {25500, -0.1f, 25500},
        {261120, 0.5f, 130560},
        {0, 0.3f, 0},
        {UINT64_MAX, 0.0f, UINT64_MAX},  // 2^64 as a double saturates
    };
    for (const Case& c : cases) EXPECT_EQ(max_sad(c.norm, c.threshold), c.expected) << c.norm << " at " << c.threshold;
    EXPECT_EQ(match_score(0, 25500), 1.0f);
    EXPECT_EQ(match_score(25500, 25500), 0.0f);
    EXPECT_EQ(match_score(2550, 25500), 1.0f - 2550.0f / 25500.0f);
}

TEST(ToGrayscale, RefusesBuffersThatCannotHoldTheImage) {
    std::vector<uint8_t> bgra(4 * 6 - 1);
    EXPECT_FALSE(to_grayscale(bgra.data(), bgra.size(), 3, 2).has_value());  // one byte short
    bgra.push_back(0);
    EXPECT_TRUE(to_grayscale(bgra.data(), bgra.size(), 3, 2).has_value());
    EXPECT_FALSE(to_grayscale(bgra.data(), bgra.size(), uint64_t{1} << 32, uint64_t{1} << 32).has_value());
    EXPECT_FALSE(to_grayscale(bgra.data(), SIZE_MAX, uint64_t{1} << 31, uint64_t{1} << 31).has_value());  // 2^62
    auto empty = to_grayscale(bgra.data(), 0, 0, 5);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->pixels.empty());
}

TEST_F(Levels, ParallelAndSequentialConversionsAgree) {
    // 512 x 512 is the first size converted on the pool; 511 x 512 is not.
    std::mt19937 rng(3);
    std::vector<uint8_t> bgra(4 * 512 * 512);
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
    for (uint64_t width : {511, 512}) {
        limit_simd_level(SimdLevel::none);
        auto expected = to_grayscale(bgra.data(), bgra.size(), width, 512);
        limit_simd_level(SimdLevel::avx512bw);
        auto actual = to_grayscale(bgra.data(), bgra.size(), width, 512);
        ASSERT_TRUE(expected && actual);
        EXPECT_EQ(actual->pixels, expected->pixels) << width;
    }
}

TEST_F(Levels, RowScanRejectsAfterCompleteRowsAndKeepsTheBest) {
    // A 2 x 2 needle of zeros on a 6 x 2 haystack; placement x has sum
    // top[x] + top[x+1] + bottom[x] + bottom[x+1].
    GrayImage hay{{0, 0, 5, 0, 0, 9,   //
                   0, 1, 0, 0, 3, 0},
                  6,
                  2};
    GrayImage needle{{0, 0, 0, 0}, 2, 2};
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx512bw}) {
        limit_simd_level(level);
        auto scan = [&](uint64_t max, size_t limit) {
            RowContext c{hay.pixels.data(), hay.pixels.size(), 6, needle.pixels.data(), 2, 2, 0, 4, limit, max, 1020};
            auto row = scan_row(c, 0);
            std::sort(row.begin(), row.end(), [](auto& a, auto& b) { return ranks_before(a, b); });
            return text(row);
        };
        // Sums: x0 1, x1 6, x2 5, x3 3, x4 12.
        EXPECT_EQ(scan(5, 10), "(0,0 sad 1) (3,0 sad 3) (2,0 sad 5) ");  // equal to the limit: accepted
        EXPECT_EQ(scan(1, 10), "(0,0 sad 1) ");
        EXPECT_EQ(scan(12, 2), "(0,0 sad 1) (3,0 sad 3) ");
        EXPECT_EQ(scan(12, 0), "");
    }
    // Equal sums with limit 1: the left one stays.
    GrayImage flat{PixelBuffer(40, 7), 20, 2};
    RowContext c{flat.pixels.data(), 40, 20, needle.pixels.data(), 2, 2, 0, 18, 1, 1020, 1020};
    auto row = scan_row(c, 0);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].x, 0u);
    // The last row alone takes the sum over the limit.
    GrayImage tall{{0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 5};
    GrayImage column{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 5};
    RowContext last{tall.pixels.data(), 10, 2, column.pixels.data(), 2, 5, 0, 0, 4, 8, 2550};
    EXPECT_TRUE(scan_row(last, 0).empty());
    last.max_sad = 9;
    EXPECT_EQ(text(scan_row(last, 0)), "(0,0 sad 9) ");
}

TEST_F(Levels, RowSumBoundsLeaveTheRowScanUnchanged) {
    // Row and block sums only skip placements that the sums of differences
    // would reject: every row's result, at every level, is the one without
    // them. Haystack and needle rows differ in brightness (row sums tell them
    // apart) or only in texture (row sums are equal), at widths around the
    // 16-bit limits of the sums (257 for rows, 64 for blocks of four rows,
    // 128 for blocks of two). One scanner goes down the rows in order, as a
    // pool run does; another is handed rows out of order and a second
    // context in between, so that it has to start over.
    for (auto [w, h] :
         {std::pair<uint64_t, uint64_t>{40, 20}, {64, 9}, {65, 8}, {128, 5}, {129, 6}, {257, 3}, {3, 70}, {1, 1}}) {
        GrayImage hay = random_image(w + 150, h + 12, static_cast<uint32_t>(w + h), 64);
        for (uint64_t y = 0; y < hay.height; y += 2)
            for (uint64_t x = 0; x < hay.width; ++x) hay.pixels[y * hay.width + x] += static_cast<uint8_t>(3 * x % 190);
        GrayImage needle = crop(hay, 71, 3, w, h);
        for (size_t i = 0; i < needle.pixels.size(); i += 5) needle.pixels[i] ^= 0x11;
        const NeedleSums sums = NeedleSums::of(needle);
        ASSERT_FALSE(sums.empty());
        ASSERT_EQ(sums.block_rows, w <= 64 && h >= 8 ? 4u : w <= 128 && h >= 4 ? 2u : 0u) << w << "x" << h;
        const uint64_t norm = 255 * w * h;
        for (uint64_t max : {uint64_t{0}, norm / 20, norm / 8, std::min<uint64_t>(norm, 65534), norm}) {
            for (size_t limit : {size_t{1}, size_t{16}, SIZE_MAX}) {
                limit_simd_level(SimdLevel::none);
                RowContext plain{hay.pixels.data(),
                                 hay.pixels.size(),
                                 hay.width,
                                 needle.pixels.data(),
                                 w,
                                 h,
                                 0,
                                 hay.width - w,
                                 limit,
                                 max,
                                 norm};
                std::vector<std::string> expected;
                for (uint64_t y = 0; y + h <= hay.height; ++y) {
                    auto row = scan_row(plain, y);
                    std::sort(row.begin(), row.end(), [](auto& a, auto& b) { return ranks_before(a, b); });
                    expected.push_back(text(row));
                }
                for (SimdLevel level : {SimdLevel::none, SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512bw}) {
                    limit_simd_level(level);
                    RowContext bounded = plain, narrow = plain;
                    sums.attach(bounded);
                    sums.attach(narrow);
                    narrow.x0 = 5;
                    narrow.x1 = hay.width - w - 3;
                    auto check = [&](RowScanner& scanner, uint64_t y, const char* how) {
                        auto row = scanner.scan(bounded, y);
                        std::sort(row.begin(), row.end(), [](auto& a, auto& b) { return ranks_before(a, b); });
                        ASSERT_EQ(text(row), expected[y])
                            << how << " " << w << "x" << h << " max " << max << " limit " << limit << " level "
                            << static_cast<int>(level) << " row " << y;
                    };
                    RowScanner in_order, jumping;
                    for (uint64_t y = 0; y + h <= hay.height; ++y) check(in_order, y, "in order");
                    const uint64_t rows = hay.height - h + 1;
                    for (uint64_t i = 0; i < rows; ++i) {
                        const uint64_t y = (i * 5 + 3) % rows;
                        check(jumping, y, "jumping");
                        if (i % 3 == 0) jumping.scan(narrow, y);
                    }
                }
            }
        }
    }
}

TEST_F(Levels, RowScannersKeepTheirSumsRightDownLongRuns) {
    // A scanner keeps the sums of the rows it has passed until it drops the
    // oldest ones, 4 h + 64 rows on; going down in steps of 1, of h - 1 and
    // of h (which leaves it no block sums from the new row on when it
    // drops), every row it visits gives the plain scan's result.
    const uint64_t w = 8, h = 8;
    GrayImage hay = random_image(70, 400, 21, 48);
    GrayImage needle = crop(hay, 30, 250, w, h);
    const NeedleSums sums = NeedleSums::of(needle);
    ASSERT_EQ(sums.block_rows, 4u);
    const uint64_t norm = 255 * w * h;
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx512bw}) {
        limit_simd_level(level);
        for (uint64_t max : {norm / 6, norm / 3}) {
            RowContext plain{hay.pixels.data(),
                             hay.pixels.size(),
                             hay.width,
                             needle.pixels.data(),
                             w,
                             h,
                             0,
                             hay.width - w,
                             4,
                             max,
                             norm};
            RowContext bounded = plain;
            sums.attach(bounded);
            for (uint64_t step : {uint64_t{1}, h - 1, h}) {
                RowScanner scanner;
                for (uint64_t y = 0; y + h <= hay.height; y += step) {
                    auto want = scan_row(plain, y), got = scanner.scan(bounded, y);
                    for (auto* list : {&want, &got})
                        std::sort(list->begin(), list->end(), [](auto& a, auto& b) { return ranks_before(a, b); });
                    ASSERT_EQ(text(got), text(want)) << "step " << step << " row " << y << " max " << max;
                }
            }
        }
    }
}

TEST_F(Levels, WindowsLimitThePlacements) {
    GrayImage hay = random_image(40, 30, 5);
    GrayImage needle = crop(hay, 10, 12, 6, 4);
    auto one = top_candidates(hay, needle, 0.0f, SearchWindow{10, 12, 6, 4}, 5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].sad, 0u);
    EXPECT_TRUE(top_candidates(hay, needle, 0.0f, SearchWindow{10, 12, 5, 4}, 5).empty());  // narrower than the needle
    EXPECT_TRUE(top_candidates(hay, needle, 0.0f, SearchWindow{35, 0, 6, 4}, 5).empty());  // past the right edge
    EXPECT_TRUE(top_candidates(hay, needle, 0.0f, SearchWindow{0, 27, 6, 4}, 5).empty());  // past the bottom edge
    EXPECT_TRUE(top_candidates(hay, needle, 0.0f, SearchWindow{UINT64_MAX, 0, 6, 4}, 5).empty());
    GrayImage short_buffer = hay;
    short_buffer.pixels.pop_back();
    EXPECT_TRUE(top_candidates(short_buffer, needle, 0.0f, std::nullopt, 5).empty());
    auto best = top_candidates(hay, needle, 0.9f, std::nullopt, 1);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best[0].x, 10u);
    EXPECT_EQ(best[0].y, 12u);
}

TEST_F(Levels, PooledSearchesEqualTheExhaustiveRanking) {
    // Low-contrast content with repeated blocks gives many accepted
    // placements and ties; windows around the 50,000-placement switch.
    GrayImage hay = random_image(300, 200, 9, 12);
    GrayImage block = random_image(8, 8, 10, 12);
    for (uint64_t i = 0; i < 12; ++i) paste(hay, block, 13 + 23 * i, 7 + 15 * i);
    const GrayImage needle = crop(hay, 13, 7, 8, 8);
    for (SimdLevel level : {SimdLevel::none, SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512bw}) {
        for (float threshold : {0.9f, 0.95f, 1.0f}) {
            for (size_t limit : {1, 7, 64}) {
                auto expected = exhaustive(hay, needle, threshold, limit);
                limit_simd_level(level);
                // 293 x 193 = 56,549 placements: pooled. 250 x 200 -> 243 x 193 = 46,899: calling thread.
                auto pooled = top_candidates(hay, needle, threshold, std::nullopt, limit);
                EXPECT_EQ(text(pooled), text(expected)) << int(level) << " " << threshold << " " << limit;
                auto window = top_candidates(hay, needle, threshold, SearchWindow{0, 0, 250, 200}, limit);
                std::vector<MatchCandidate> inside;
                for (auto& c : exhaustive(hay, needle, threshold, SIZE_MAX))
                    if (c.x + 8 <= 250 && inside.size() < limit) inside.push_back(c);
                EXPECT_EQ(text(window), text(inside)) << int(level) << " " << threshold << " " << limit;
            }
        }
    }
}

TEST_F(Levels, RowsBelowAFullRowOfExactMatchesAddNothing) {
    // Every placement is exact: the top row fills the collection, and the
    // result is its leftmost placements, however the rows are scheduled.
    // A textured band above the flat part checks that upper rows still count.
    GrayImage hay{PixelBuffer(300 * 200, 90), 300, 200};
    GrayImage band = random_image(300, 3, 51);
    paste(hay, band, 0, 0);
    GrayImage needle{PixelBuffer(6 * 4, 90), 6, 4};
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx512bw}) {
        limit_simd_level(level);
        for (size_t limit : {1, 5, 64, 400}) {
            auto found = top_candidates(hay, needle, 0.98f, std::nullopt, limit);
            EXPECT_EQ(text(found), text(exhaustive(hay, needle, 0.98f, limit))) << limit;
            limit_simd_level(level);
            ASSERT_EQ(found.size(), limit);
            EXPECT_EQ(found[0].y, 3u);
        }
    }
}

TEST(FindAllMatches, SuppressesOverlapsAndKeepsNeighbours) {
    GrayImage hay = random_image(200, 120, 21);
    GrayImage icon = random_image(10, 8, 22);
    paste(hay, icon, 40, 30);
    paste(hay, icon, 50, 30);  // exactly one needle width further: both count
    paste(hay, icon, 100, 70);
    paste(hay, icon, 109, 70);  // overlaps the previous one by one column
    auto matches = find_all_matches(hay, icon, 0.99f, 16);
    std::string got;
    for (auto& m : matches) got += std::to_string(m.x) + "," + std::to_string(m.y) + " ";
    // The copy at 109 overwrote the right column of the one at 100, so 109 is exact and wins.
    EXPECT_EQ(got, "40,30 50,30 109,70 ");
    EXPECT_EQ(matches[0].score, 1.0f);
    auto one = find_all_matches(hay, icon, 0.99f, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 40u);
    // A region exactly the needle's size: one tile, one placement.
    GrayImage exact = crop(hay, 40, 30, 10, 8);
    auto single = find_all_matches(exact, icon, 0.5f, 256);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].x, 0u);
}

TEST(FindAllMatches, ATileContributesOnlyItsBestFewPlacements) {
    // A flat haystack and a flat needle: every placement matches exactly.
    // One tile's 2 R best placements are all in its top-left corner and
    // overlap one another, so the tile yields one result.
    GrayImage hay{PixelBuffer(64 * 64, 50), 64, 64};
    GrayImage needle{PixelBuffer(16 * 16, 50), 16, 16};
    auto matches = find_all_matches(hay, needle, 1.0f, 4);
    // max_x = max_y = 48, steps 32: tiles at 0 and 32 in each direction.
    std::string got;
    for (auto& m : matches) got += std::to_string(m.x) + "," + std::to_string(m.y) + " ";
    EXPECT_EQ(got, "0,0 32,0 0,32 32,32 ");
}

TEST_F(Levels, PooledTilesEqualTheirExhaustiveRankings) {
    // 323 x 243 placements, enough to scan the tiles' rows together on the
    // pool. Steps double from 16 to 64: 6 x 4 tiles. Low contrast gives each
    // tile more accepted placements than it keeps, with ties; the top is
    // flatter than the bottom, so the tiles' bounds differ, and repeated
    // blocks straddle tile borders.
    GrayImage hay = random_image(330, 250, 61, 24);
    paste(hay, random_image(330, 100, 63, 4), 0, 0);
    GrayImage block = random_image(8, 8, 62, 24);
    for (uint64_t i = 0; i < 14; ++i) paste(hay, block, 5 + 23 * i, 3 + 17 * i);
    const GrayImage needle = crop(hay, 5, 3, 8, 8);
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx512bw}) {
        for (size_t max_results : {1, 5, 256}) {
            const std::string expected = tiled_reference(hay, needle, 0.9f, max_results, 64);
            limit_simd_level(level);
            std::string got;
            for (auto& m : find_all_matches(hay, needle, 0.9f, max_results))
                got += std::to_string(m.x) + "," + std::to_string(m.y) + " ";
            EXPECT_EQ(got, expected) << int(level) << " " << max_results;
        }
    }
}

TEST_F(Levels, LargeNeedlesTilesEqualTheirExhaustiveRankings) {
    // A 24 x 24 needle, large enough for the tiles to share the haystack's
    // row sums: 307 x 227 placements in 7 x 5 tiles of 48. Low contrast and
    // a brighter band make row sums reject some placements and not others.
    const uint64_t n = 24, step = 48;
    GrayImage hay = random_image(330, 250, 71, 24);
    paste(hay, random_image(330, 60, 73, 4), 0, 100);
    for (uint64_t y = 0; y < 40; ++y)
        for (uint64_t x = 0; x < 330; ++x) hay.pixels[y * 330 + x] += 150;
    GrayImage block = random_image(n, n, 72, 24);
    for (uint64_t i = 0; i < 9; ++i) paste(hay, block, 5 + 35 * i, 3 + 25 * i);
    const GrayImage needle = crop(hay, 5, 3, n, n);
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx2, SimdLevel::avx512bw}) {
        for (float confidence : {0.9f, 0.97f}) {
            for (size_t max_results : {1, 5, 256}) {
                const std::string expected = tiled_reference(hay, needle, confidence, max_results, step);
                limit_simd_level(level);
                std::string got;
                for (auto& m : find_all_matches(hay, needle, confidence, max_results))
                    got += std::to_string(m.x) + "," + std::to_string(m.y) + " ";
                EXPECT_EQ(got, expected) << int(level) << " " << confidence << " " << max_results;
            }
        }
    }
}

TEST(Decimate4, SamplesEveryFourthPixelFromThePhase) {
    GrayImage image{PixelBuffer(7 * 6), 7, 6};
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>(i);
    GrayImage out = decimate4(image, 1, 2);
    EXPECT_EQ(out.width, 2u);  // columns 1 and 5
    EXPECT_EQ(out.height, 1u);  // row 2
    EXPECT_EQ(out.pixels, (PixelBuffer{15, 19}));
    out = decimate4(image, 3, 1);
    EXPECT_EQ(out.width, 1u);
    EXPECT_EQ(out.height, 2u);
    EXPECT_EQ(out.pixels, (PixelBuffer{10, 38}));
    EXPECT_EQ(decimate4(image, 7, 0).width, 0u);
    EXPECT_EQ(decimate4(image, 0, 6).height, 0u);
    // The one-pass form gives every phase exactly as decimate4 does,
    // including the empty ones of images narrower or lower than 4.
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{7, 6}, {1, 1}, {3, 9}, {8, 8}, {1921, 1083}}) {
        GrayImage source = random_image(w, h, static_cast<uint32_t>(w * h));
        auto all = decimate4_all(source);
        for (uint64_t p = 0; p < 16; ++p) {
            GrayImage one = decimate4(source, p % 4, p / 4);
            EXPECT_EQ(all[p].width, one.width) << w << "x" << h << " phase " << p;
            EXPECT_EQ(all[p].height, one.height) << w << "x" << h << " phase " << p;
            EXPECT_TRUE(all[p].pixels == one.pixels) << w << "x" << h << " phase " << p;
        }
    }
}

TEST_F(Levels, PhasesMadeWithTheGreyConversionEqualTheTwoPassForm) {
    // Small and odd sizes on the calling thread, and 1021 x 300 (over 512 x
    // 512 pixels) on the pool; extremes 0 and 255 in every channel.
    std::mt19937 rng(9);
    std::vector<uint8_t> bgra(4 * 1021 * 300);
    for (auto& b : bgra) b = (rng() & 1) ? 255 : static_cast<uint8_t>(rng());
    for (SimdLevel level : {SimdLevel::none, SimdLevel::avx512bw}) {
        limit_simd_level(level);
        for (auto [w, h] : {std::pair<uint64_t, uint64_t>{1, 1}, {3, 9}, {7, 6}, {64, 5}, {67, 13}, {1021, 300}}) {
            std::vector<GrayImage> phases;
            auto grey = to_grayscale(bgra.data(), bgra.size(), w, h, &phases);
            auto plain = to_grayscale(bgra.data(), bgra.size(), w, h);
            ASSERT_TRUE(grey && plain);
            EXPECT_TRUE(grey->pixels == plain->pixels) << w << "x" << h;
            auto expected = decimate4_all(*plain);
            ASSERT_EQ(phases.size(), 16u);
            for (size_t p = 0; p < 16; ++p) {
                EXPECT_EQ(phases[p].width, expected[p].width) << w << "x" << h << " phase " << p;
                EXPECT_EQ(phases[p].height, expected[p].height) << w << "x" << h << " phase " << p;
                EXPECT_TRUE(phases[p].pixels == expected[p].pixels) << w << "x" << h << " phase " << p;
            }
        }
    }
}

TEST(FindBestMatch, ExactCopiesScoreOneOnBothPaths) {
    GrayImage hay = random_image(400, 300, 31);
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{31, 40}, {32, 32}, {64, 48}, {100, 37}}) {
        for (auto [x, y] : {std::pair<uint64_t, uint64_t>{2, 1}, {400 - w, 300 - h}, {123, 77}}) {
            GrayImage needle = crop(hay, x, y, w, h);
            auto found = find_best_match(hay, needle, 0.9f);
            ASSERT_TRUE(found) << w << "x" << h << " at " << x << "," << y;
            EXPECT_EQ(found->x, x);
            EXPECT_EQ(found->y, y);
            EXPECT_EQ(found->score, 1.0f);
        }
    }
    GrayImage needle = crop(hay, 0, 0, 40, 40);
    EXPECT_FALSE(find_best_match(hay, needle, 1.5f));
    EXPECT_FALSE(find_best_match(hay, needle, -0.1f));
    EXPECT_FALSE(find_best_match(hay, needle, std::nanf("")));
    EXPECT_FALSE(find_best_match(crop(hay, 0, 0, 39, 300), needle, 0.5f));
}

TEST(FindBestMatch, TheCoarsePassDecidesWhichPlacementsAreRefined) {
    // The needle's reduced samples (every fourth pixel from (0, 0)) are
    // black; elsewhere it is white. The haystack copy at (60, 60) has the
    // sampled pixels flipped to white: at full resolution it scores
    // 1 - 1/16 = 0.9375, but its reduced placement is completely wrong and
    // misses the coarse threshold, so it is never refined. A 31-pixel-wide
    // needle with the same flaw goes through the direct search and is found.
    auto make = [](uint64_t w, uint64_t h, bool flaw) {
        GrayImage image{PixelBuffer(w * h, 255), w, h};
        if (!flaw)
            for (uint64_t y = 0; y < h; y += 4)
                for (uint64_t x = 0; x < w; x += 4) image.pixels[y * w + x] = 0;
        return image;
    };
    for (uint64_t w : {31, 32}) {
        GrayImage hay{PixelBuffer(200 * 200, 0), 200, 200};
        paste(hay, make(w, 32, true), 60, 60);
        auto found = find_best_match(hay, make(w, 32, false), 0.9f);
        if (w == 31) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->x, 60u);
        } else {
            EXPECT_FALSE(found);
        }
    }
}

TEST(FindBestVariant, HigherScoreWinsAndTiesGoToTheLowerIndex) {
    GrayImage hay = random_image(120, 90, 41);
    GrayImage exact = crop(hay, 30, 20, 12, 9);
    GrayImage noisy = exact;
    noisy.pixels[0] ^= 0x10;
    GrayImage missing{PixelBuffer(200 * 5, 0), 200, 5};  // wider than the haystack
    struct Case {
        std::vector<GrayImage> variants;
        size_t index;
    } cases[] = {
        {{noisy, exact}, 1},
        {{exact, noisy}, 0},
        {{missing, noisy, noisy}, 1},
        {{noisy, exact, exact}, 1},
    };
    for (auto& c : cases) {
        auto best = find_best_variant(hay, c.variants, 0.9f);
        ASSERT_TRUE(best);
        EXPECT_EQ(best->index, c.index);
        EXPECT_EQ(best->match.x, 30u);
    }
    EXPECT_FALSE(find_best_variant(hay, {missing}, 0.9f));
}

TEST(FindBestVariant, PhasesMadeOnceGiveTheSameAnswers) {
    // Variants on both search paths against one haystack, whose phases are
    // given, made by the call, or made per variant by find_best_match.
    GrayImage hay = random_image(300, 200, 43);
    GrayImage big = crop(hay, 100, 50, 40, 33), small = crop(hay, 7, 9, 20, 10);
    GrayImage noisy = big;
    for (size_t i = 0; i < noisy.pixels.size(); i += 7) noisy.pixels[i] ^= 0x20;
    const auto phases = decimate4_all(hay);
    for (const std::vector<GrayImage>& variants :
         {std::vector<GrayImage>{noisy, big}, {small, noisy}, {noisy}, {crop(hay, 0, 0, 32, 199)}}) {
        std::optional<BestVariant> expected;
        for (size_t i = 0; i < variants.size(); ++i) {
            auto found = find_best_match(hay, variants[i], 0.5f);
            if (found && (!expected || found->score > expected->match.score)) expected = BestVariant{*found, i};
        }
        ASSERT_TRUE(expected);
        for (auto best : {find_best_variant(hay, variants, 0.5f), find_best_variant(hay, &phases, variants, 0.5f)}) {
            ASSERT_TRUE(best);
            EXPECT_EQ(best->index, expected->index);
            EXPECT_EQ(best->match.x, expected->match.x);
            EXPECT_EQ(best->match.y, expected->match.y);
            EXPECT_EQ(best->match.score, expected->match.score);
        }
    }
}
