// The correlation kernels of the scale-tolerant locator at every level the
// CPU offers, against the plain build and against sums in double: known
// answers at the extremes (every product -128 x 127 or 127 x 127), widths and
// counts just past each vector width and block, and random inputs. The
// vector builds fuse multiply and add, so they match the plain one to
// rounding, not to the bit; a sum whose every partial sum is exact in float
// (the extremes below 2^24) matches exactly everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vision/scaled/correlation.h"
#include "vision/scaled/edges.h"
#include "vision/scaled/find_scaled.h"
#include "vision/scaled/ncc_kernels.h"
#include "vision/scaled/pyramid.h"
#include "vision/scaled/scales.h"

using namespace rc::vision;

namespace {

std::vector<SimdLevel> levels() {
    std::vector<SimdLevel> out{SimdLevel::none};
    for (SimdLevel l : {SimdLevel::avx2, SimdLevel::avx512bw})
        if (ncc_kernels_for(l).level == l) out.push_back(l);
    return out;
}

std::string name(SimdLevel l) { return "level " + std::to_string(static_cast<int>(l)); }

// Widths, counts and needle sizes around the vector widths (8, 16) and the
// blocks of outputs (8, 64, 128).
const size_t kCounts[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200};
const size_t kSides[] = {1, 3, 7, 8, 9, 16, 17};
// Windows of placements up to this wide: with three rows, 3 to 51
// placements, in chunks of 1 to 12 (the vector builds' registers).
constexpr size_t kGridCols = 17;

// out[x] in double, the exact answer for the float inputs.
std::vector<double> correlate_exact(const std::vector<float>& image, size_t stride, const std::vector<float>& needle,
                                    size_t nw, size_t nh, size_t count) {
    std::vector<double> out(count, 0.0);
    for (size_t x = 0; x < count; ++x)
        for (size_t r = 0; r < nh; ++r)
            for (size_t c = 0; c < nw; ++c)
                out[x] += static_cast<double>(needle[r * nw + c]) * image[r * stride + x + c];
    return out;
}

}  // namespace

TEST(NccKernels, ExtremesGiveTheExactSumAtEveryLevelWidthAndCount) {
    for (const auto& [pixel, coefficient] : {std::pair{127.0f, -128.0f}, std::pair{-128.0f, -128.0f},
                                             std::pair{127.0f, 127.0f}, std::pair{0.0f, 127.0f}}) {
        for (size_t nh : {size_t{1}, size_t{3}}) {
            for (size_t nw : kSides) {
                for (size_t count : kCounts) {
                    const size_t stride = count + nw + 5;
                    // Two rows more than the needle: a window of three rows of placements.
                    std::vector<float> image(stride * (nh + 2), pixel), needle(nw * nh, coefficient);
                    const float expected = static_cast<float>(nw * nh) * pixel * coefficient;
                    for (SimdLevel level : levels()) {
                        const NccKernels& k = ncc_kernels_for(level);
                        std::vector<float> out(count + 1, -1.0f);
                        k.correlate_row(image.data(), stride, needle.data(), nw, nh, count, out.data());
                        for (size_t x = 0; x < count; ++x)
                            ASSERT_EQ(out[x], expected) << name(level) << " nw " << nw << " nh " << nh << " x " << x;
                        ASSERT_EQ(out[count], -1.0f) << "wrote past the row";
                        if (count <= kGridCols) {
                            std::vector<float> grid(3 * count + 1, -1.0f);
                            k.correlate_grid(image.data(), stride, needle.data(), nw, nh, count, 3, grid.data());
                            for (size_t x = 0; x < 3 * count; ++x) ASSERT_EQ(grid[x], expected) << name(level);
                            ASSERT_EQ(grid[3 * count], -1.0f) << "wrote past the window";
                        }
                    }
                }
            }
        }
    }
}

TEST(NccKernels, LongSumsStayWithinRoundingOfTheExactOne) {
    // 256 x 256 products of 127 x 127: 1.06e9, far past float's 2^24, so
    // each partial sum rounds. The bound is float's worst case over a chain
    // of 8192 additions (8192 x 2^-24, about 5e-4); an overflow or a lost
    // term would be far outside it.
    const size_t nw = 256, nh = 256, count = 130, stride = count + nw;
    std::vector<float> image(stride * nh, 127.0f), needle(nw * nh, 127.0f);
    const double exact = 127.0 * 127.0 * nw * nh;
    for (SimdLevel level : levels()) {
        const NccKernels& k = ncc_kernels_for(level);
        std::vector<float> out(count), few(3);
        k.correlate_row(image.data(), stride, needle.data(), nw, nh, count, out.data());
        k.correlate_grid(image.data(), stride, needle.data(), nw, nh, 3, 1, few.data());
        for (float v : out) ASSERT_NEAR(v, exact, exact * 5e-4) << name(level);
        for (float v : few) ASSERT_NEAR(v, exact, exact * 5e-4) << name(level);
    }
}

TEST(NccKernels, RandomInputsMatchThePlainBuildAndDoubleSums) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-128.0f, 127.0f);
    for (size_t nh : {size_t{1}, size_t{5}}) {
        for (size_t nw : kSides) {
            for (size_t count : kCounts) {
                const size_t stride = count + nw + 3;
                std::vector<float> image(stride * (nh + 1)), needle(nw * nh);
                for (auto& v : image) v = value(rng);
                for (auto& v : needle) v = value(rng);
                const auto exact = correlate_exact(image, stride, needle, nw, nh, count);
                // Rounding grows with the number of terms and their size.
                const double bound = 2e-6 * static_cast<double>(nw * nh) * 128.0 * 128.0;
                std::vector<float> plain(count);
                ncc_kernels_for(SimdLevel::none)
                    .correlate_row(image.data(), stride, needle.data(), nw, nh, count, plain.data());
                for (SimdLevel level : levels()) {
                    const NccKernels& k = ncc_kernels_for(level);
                    std::vector<float> out(count);
                    k.correlate_row(image.data(), stride, needle.data(), nw, nh, count, out.data());
                    for (size_t x = 0; x < count; ++x) {
                        ASSERT_NEAR(out[x], exact[x], bound) << name(level) << " nw " << nw << " x " << x;
                        ASSERT_NEAR(out[x], plain[x], bound) << name(level);
                    }
                    // A window of two rows of placements: the first row's
                    // sums are the row's, and each placement's sum is the one
                    // it has alone (the search relies on a placement scoring
                    // the same whatever window it was scored in).
                    const size_t cols = std::min(count, kGridCols);
                    std::vector<float> grid(2 * cols);
                    k.correlate_grid(image.data(), stride, needle.data(), nw, nh, cols, 2, grid.data());
                    for (size_t p = 0; p < 2 * cols; ++p) {
                        const size_t x = p % cols, y = p / cols;
                        float alone = 0.0f;
                        k.correlate_grid(image.data() + y * stride + x, stride, needle.data(), nw, nh, 1, 1, &alone);
                        ASSERT_EQ(grid[p], alone) << name(level) << " nw " << nw << " p " << p;
                        if (y == 0) {
                            ASSERT_NEAR(grid[p], exact[x], bound) << name(level);
                        }
                    }
                }
            }
        }
    }
}

TEST(NccKernels, NormaliseRowKnowsItsAnswers) {
    // One placement per case, repeated along rows of several lengths.
    struct Case {
        double cross, s1, s2;  // window sums over 4 pixels
        bool inverted;
        float expected;
        const char* what;
    };
    // Needle sum of squares 100; a window spread of 100 makes the ratio cross / 100.
    const double n = 4.0, needle_ss = 100.0;
    const Case cases[] = {
        {100.0, 0.0, 100.0, false, 1.0f, "the needle itself"},
        {-100.0, 0.0, 100.0, false, 0.0f, "inverted, not allowed"},
        {-100.0, 0.0, 100.0, true, 1.0f, "inverted, allowed"},
        {50.0, 0.0, 100.0, false, 0.5f, "half"},
        {105.0, 0.0, 100.0, false, 1.0f, "past 1 by rounding"},
        {120.0, 0.0, 100.0, false, 0.0f, "far past 1: noise"},
        {30.0, 20.0, 100.0, false, 0.0f, "flat: 100 - 20^2 / 4 = 0"},
        {1.0, 0.0, 3.9, false, 0.0f, "spread below the floor (0.04 x 100)"},
        {4.0, 0.0, 4.1, false, static_cast<float>(4.0 / std::sqrt(4.1 * 100.0)), "spread just above the floor"},
    };
    for (SimdLevel level : levels()) {
        for (const Case& c : cases) {
            for (size_t count : {size_t{1}, size_t{9}, size_t{33}}) {
                std::vector<double> sums(count, c.s1), squares(count, c.s2);
                std::vector<float> cross(count, static_cast<float>(c.cross)), out(count);
                NormaliseArgs a{};
                a.cross = cross.data();
                a.sums = sums.data();
                a.squares = squares.data();
                a.count = count;
                a.inv_n = 1.0 / n;
                a.floor_ss = static_cast<float>(0.04 * needle_ss);
                a.needle_ss = static_cast<float>(needle_ss);
                a.shrink_weight = 1.0f;
                a.allow_inverted = c.inverted;
                ncc_kernels_for(level).normalise_row(a, out.data());
                for (size_t x = 0; x < count; ++x)
                    ASSERT_NEAR(out[x], c.expected, 1e-6) << name(level) << ": " << c.what;
            }
        }
    }
}

TEST(ScaledSearchParts, ResampleCopiesAtTheSameSizeAndAveragesWhenHalving) {
    GrayImage image;
    image.width = 4;
    image.height = 2;
    image.pixels = {0, 10, 20, 30, 40, 50, 60, 255};
    const FloatImage same = resample(image, 4, 2);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(same.pixels[i], image.pixels[i]);
    const FloatImage half = resample(image, 2, 1);
    EXPECT_FLOAT_EQ(half.pixels[0], (0 + 10 + 40 + 50) / 4.0f);
    EXPECT_FLOAT_EQ(half.pixels[1], (20 + 30 + 60 + 255) / 4.0f);
    const FloatImage twice = resample(image, 8, 2);  // linear between centres, clamped at the edges
    EXPECT_FLOAT_EQ(twice.pixels[0], 0.0f);
    EXPECT_FLOAT_EQ(twice.pixels[1], 2.5f);
    EXPECT_FLOAT_EQ(twice.pixels[7], 30.0f);
}

TEST(ScaledSearchParts, GridHoldsOneAndTheRangeEnds) {
    const auto grid = scale_grid(0.5, 2.0);
    EXPECT_NE(std::find(grid.begin(), grid.end(), 1.0), grid.end());
    EXPECT_DOUBLE_EQ(grid.front(), 0.5);
    EXPECT_DOUBLE_EQ(grid.back(), 2.0);
    const auto narrow = scale_grid(1.1, 1.15);  // no power inside: the ends
    ASSERT_EQ(narrow.size(), 2u);
    EXPECT_DOUBLE_EQ(narrow[0], 1.1);
    EXPECT_DOUBLE_EQ(narrow[1], 1.15);
    const auto extreme = scale_grid(1e-300, 1e300);  // bounded however wide the range
    EXPECT_LT(extreme.size(), 400u);
}

TEST(ScaledSearchParts, SearchableScalesAreTheOnesThatFit) {
    // 100 x 10 needle in a 27-wide region: scales from 0.25 (3 px high) to 0.275 (27.5 px wide, rounds to 28).
    const auto range = searchable_scales(100, 10, 27, 100, 0.2, 0.3);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(scaled_side(10, range->first), 3u);
    EXPECT_LE(scaled_side(100, range->second), 27u);
    EXPECT_FALSE(searchable_scales(100, 10, 27, 100, 0.28, 0.3).has_value());
    EXPECT_FALSE(searchable_scales(4, 4, 100, 100, 0.1, 0.5).has_value());  // never 3 px
    EXPECT_FALSE(searchable_scales(40, 40, 30, 30, 1.0, 2.0).has_value());
}

TEST(ScaledSearchThreads, ConcurrentSearchesOnThePoolAgreeWithOneAlone) {
    // Two threads search the same screen at once; each search spreads its
    // maps and refinements over the shared pool.
    std::mt19937 rng(21);
    GrayImage screen;
    screen.width = 640;
    screen.height = 360;
    screen.pixels.resize(screen.width * screen.height);
    for (auto& p : screen.pixels) p = static_cast<uint8_t>(rng() % 256);
    GrayImage needle;
    needle.width = 24;
    needle.height = 18;
    for (uint64_t y = 0; y < needle.height; ++y)
        for (uint64_t x = 0; x < needle.width; ++x)
            needle.pixels.push_back(screen.pixels[(100 + y) * screen.width + 200 + x]);
    ScaledSearch search;
    search.max_results = 4;
    const auto alone = find_scaled(screen, needle, search);
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(alone[0].x, 200u);
    EXPECT_EQ(alone[0].y, 100u);
    std::vector<ScaledMatch> results[2];
    std::thread a([&] { results[0] = find_scaled(screen, needle, search); });
    std::thread b([&] { results[1] = find_scaled(screen, needle, search); });
    a.join();
    b.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), alone.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].x, alone[i].x);
            EXPECT_EQ(r[i].y, alone[i].y);
            EXPECT_EQ(r[i].width, alone[i].width);
            EXPECT_EQ(r[i].score, alone[i].score);
        }
    }
}

namespace {

GrayImage grey_image(uint64_t width, uint64_t height, uint8_t fill) {
    GrayImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(width * height, fill);
    return image;
}

// The edge image computed the plain way, one pixel at a time.
uint8_t edge_at(const GrayImage& image, int64_t x, int64_t y) {
    auto at = [&](int64_t cx, int64_t cy) {
        cx = std::clamp<int64_t>(cx, 0, static_cast<int64_t>(image.width) - 1);
        cy = std::clamp<int64_t>(cy, 0, static_cast<int64_t>(image.height) - 1);
        return static_cast<int>(image.pixels[static_cast<size_t>(cy) * image.width + static_cast<size_t>(cx)]);
    };
    const int gx =
        at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x - 1, y) - at(x - 1, y + 1);
    const int gy =
        at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x, y - 1) - at(x + 1, y - 1);
    return static_cast<uint8_t>(
        std::min(255.0, std::nearbyint(std::sqrt(std::sqrt(double(gx * gx + gy * gy))) * kEdgeScale)));
}

}  // namespace

TEST(ScaledSearchParts, TheEdgeLevelIsTheFormulasForEverySquaredGradient) {
    // Every magnitude 8-bit pixels can give, the extremes among them, in
    // one run (the four-wide estimates) and one at a time (the tail's).
    std::vector<uint32_t> all(kMaxSquaredGradient + 1);
    for (uint32_t m = 0; m <= kMaxSquaredGradient; ++m) all[m] = m;
    std::vector<uint8_t> levels(all.size()), one(1);
    edge_levels(all.data(), all.size(), levels.data());
    uint32_t wrong = 0, first_wrong = 0;
    for (uint32_t m = 0; m <= kMaxSquaredGradient; ++m) {
        const auto expected = static_cast<uint8_t>(
            std::min(255.0, std::nearbyint(std::sqrt(std::sqrt(static_cast<double>(m))) * kEdgeScale)));
        if (m % 7 == 0) edge_levels(&all[m], 1, one.data());
        const bool differs = levels[m] != expected || (m % 7 == 0 && one[0] != expected);
        if (differs && wrong++ == 0) first_wrong = m;
    }
    EXPECT_EQ(wrong, 0u) << "first at " << first_wrong;
    EXPECT_EQ(levels.front(), 0);
    EXPECT_EQ(levels.back(), 255);
}

TEST(ScaledSearchParts, EdgeStrengthKnowsItsAnswers) {
    for (uint8_t fill : {uint8_t{0}, uint8_t{255}}) {  // flat: no edges, whatever the level
        const GrayImage flat = edge_strength_border_repeated(grey_image(17, 5, fill));
        EXPECT_TRUE(std::all_of(flat.pixels.begin(), flat.pixels.end(), [](uint8_t v) { return v == 0; }));
    }
    // A step of s levels between columns 3 and 4: a magnitude of 4 s on both
    // sides of it, its root times 255 / root(1020 root 2) = 6.714 (13.4 root
    // s), nothing at the repeated border.
    for (auto [step, expected] : {std::pair{1, 13}, {2, 19}, {6, 33}, {31, 75}, {32, 76}, {255, 214}}) {
        GrayImage image = grey_image(8, 3, 0);
        for (uint64_t y = 0; y < 3; ++y)
            for (uint64_t x = 4; x < 8; ++x) image.pixels[y * 8 + x] = static_cast<uint8_t>(step);
        const GrayImage edges = edge_strength_border_repeated(image);
        for (uint64_t y = 0; y < 3; ++y) {
            EXPECT_EQ(edges.pixels[y * 8 + 3], expected);
            EXPECT_EQ(edges.pixels[y * 8 + 4], expected);
            EXPECT_EQ(edges.pixels[y * 8 + 0], 0) << step;
            EXPECT_EQ(edges.pixels[y * 8 + 7], 0) << step;
        }
    }
    // One lit pixel of v: its left neighbour sees 2 v across, 6.714 root(2 v)
    // after the root, rounded half to even.
    for (auto [v, expected] : {std::pair{1, 9}, {3, 16}, {5, 21}, {63, 75}, {64, 76}, {255, 152}}) {
        GrayImage dot = grey_image(5, 5, 0);
        dot.pixels[12] = static_cast<uint8_t>(v);
        EXPECT_EQ(edge_strength_border_repeated(dot).pixels[11], expected) << v;
    }
    // A 255 checkerboard, against the formula at every pixel.
    GrayImage checks = grey_image(9, 9, 0);
    for (uint64_t i = 0; i < 81; ++i) checks.pixels[i] = ((i % 9 + i / 9) % 2) ? 255 : 0;
    const GrayImage capped = edge_strength_border_repeated(checks);
    for (uint64_t y = 0; y < 9; ++y)
        for (uint64_t x = 0; x < 9; ++x) EXPECT_EQ(capped.pixels[y * 9 + x], edge_at(checks, x, y));
    EXPECT_EQ(edge_strength_border_repeated(grey_image(1, 1, 200)).pixels[0], 0);
    // Large enough that the rows are shared out over the pool.
    std::mt19937 rng(5);
    GrayImage noise = grey_image(700, 401, 0);
    for (auto& p : noise.pixels) p = static_cast<uint8_t>(rng() % 256);
    const GrayImage pooled = edge_strength_border_repeated(noise);
    for (uint64_t y = 0; y < noise.height; ++y)
        for (uint64_t x = 0; x < noise.width; ++x)
            ASSERT_EQ(pooled.pixels[y * noise.width + x], edge_at(noise, x, y)) << x << ", " << y;
}

TEST(ScaledSearch, AnElementInvertedInPartsIsFoundByItsEdges) {
    // A two-part element: a bar pattern on the left, a box on the right. On
    // the screen its left part is inverted and its right part is not (a
    // label that a theme turns light, an icon it leaves alone), so the grey
    // correlation of the whole element is near 0 either way.
    GrayImage needle = grey_image(40, 20, 200);
    for (uint64_t y = 3; y < 17; ++y) {
        for (uint64_t x = 2; x < 18; ++x)
            if ((x / 3) % 2 == 0) needle.pixels[y * 40 + x] = 40;
        for (uint64_t x = 24; x < 36; ++x)
            if (y < 6 || y > 13 || x < 27 || x > 32) needle.pixels[y * 40 + x] = 60;
    }
    GrayImage screen = grey_image(200, 120, 0);
    for (uint64_t y = 0; y < 120; ++y)
        for (uint64_t x = 0; x < 200; ++x) screen.pixels[y * 200 + x] = static_cast<uint8_t>(90 + x / 4);
    for (uint64_t y = 0; y < 20; ++y)
        for (uint64_t x = 0; x < 40; ++x) {
            const uint8_t v = needle.pixels[y * 40 + x];
            screen.pixels[(70 + y) * 200 + 110 + x] = x < 20 ? static_cast<uint8_t>(255 - v) : v;
        }
    ScaledSearch search;
    search.min_scale = search.max_scale = 1.0;
    search.allow_inverted = true;
    const auto found = find_scaled(screen, needle, search);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, 110u);
    EXPECT_EQ(found[0].y, 70u);
    EXPECT_EQ(found[0].width, 40u);
    // The seam between the two parts is an edge of the screen's and not of
    // the needle's, and the root of the edge strength weighs it nearly as
    // much as the bars: 0.79 as an edge correlation.
    EXPECT_GT(found[0].score, 0.7f);
    EXPECT_LE(found[0].score, 0.95f);  // an edge correlation counts 0.05 less
    // The edges decide only where inverted placements count.
    search.allow_inverted = false;
    search.confidence = 0.5f;
    EXPECT_TRUE(find_scaled(screen, needle, search).empty());
}
