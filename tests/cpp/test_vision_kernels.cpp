// The vector kernels against the plain C++ reference: same grey levels, same
// sums, same rejections, on random and unaligned inputs at every level the
// CPU offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vision/exact/kernels.h"

using namespace rc::vision;

namespace {

std::vector<SimdLevel> vector_levels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel l : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512bw})
        if (l <= best_simd_level()) levels.push_back(l);
    return levels;
}

std::string name(SimdLevel l) { return "level " + std::to_string(static_cast<int>(l)); }

std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng, int spread = 256) {
    std::uniform_int_distribution<int> byte(0, spread - 1);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

}  // namespace

TEST(GreyKernels, EveryColourMatchesTheReference) {
    // All 2^24 colours, with a varying fourth byte that must not matter.
    const size_t n = size_t{1} << 24;
    std::vector<uint8_t> bgra(4 * n);
    for (size_t i = 0; i < n; ++i) {
        bgra[4 * i] = static_cast<uint8_t>(i);
        bgra[4 * i + 1] = static_cast<uint8_t>(i >> 8);
        bgra[4 * i + 2] = static_cast<uint8_t>(i >> 16);
        bgra[4 * i + 3] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> expected(n), actual(n);
    grey_run_reference(bgra.data(), expected.data(), n);
    EXPECT_EQ(expected[0xFFFFFF], 255);
    EXPECT_EQ(expected[0x0000FF], 28);  // pure blue: 29 x 255 >> 8
    for (SimdLevel level : vector_levels()) {
        std::fill(actual.begin(), actual.end(), 0xAA);
        kernels_for(level).grey_run(bgra.data(), actual.data(), n);
        ASSERT_TRUE(actual == expected) << name(level);
    }
}

TEST(GreyKernels, UnalignedStartsAndShortTails) {
    std::mt19937 rng(7);
    auto bgra = random_bytes(4 * 300 + 3, rng);
    for (SimdLevel level : vector_levels()) {
        for (size_t offset : {0, 1, 2, 3}) {
            for (size_t n : {0, 1, 15, 16, 17, 31, 33, 64, 299}) {
                std::vector<uint8_t> expected(n + 1, 0x55), actual(n + 1, 0x55);
                grey_run_reference(bgra.data() + offset, expected.data(), n);
                kernels_for(level).grey_run(bgra.data() + offset, actual.data(), n);
                ASSERT_EQ(actual, expected) << name(level) << " offset " << offset << " n " << n;
            }
        }
    }
}

TEST(ScoreKernels, SumsAndRejectionsMatchTheReference) {
    std::mt19937 rng(11);
    struct Shape {
        size_t w, h;
    };
    // Widths around the 4-byte blocks, the 16-bit flush at 256 columns and the
    // batch sizes; needles up to 257 pixels (255 x 257 = 65535) keep whole
    // sums in 16-bit lanes, larger ones widen, rows up to 256 wide in chunks
    // of as many rows as keep a chunk's sum below 65535 (20 x 27: chunks of
    // 12, the last of 3; 256 x 2 and 257 x 2: one row at a time, in 16-bit
    // chunks and in 32-bit lanes).
    const Shape shapes[] = {{1, 1},   {2, 3},   {3, 5},   {4, 4},   {5, 2},  {7, 7},   {16, 12},
                            {17, 9},  {20, 27}, {31, 4},  {32, 32}, {33, 3}, {64, 48}, {100, 2},
                            {257, 1}, {1, 257}, {256, 2}, {257, 2}, {300, 3}};
    for (const Shape& s : shapes) {
        const size_t stride = s.w + 64 + 77 + 5;
        const size_t rows = s.h + 1;
        // Low-contrast content makes some placements survive and some not.
        for (int spread : {256, 24}) {
            auto hay = random_bytes(stride * rows + 256, rng, spread);
            auto needle = random_bytes(s.w * s.h, rng, spread);
            // Plant an exact copy at placement 5 so that one sum is 0.
            for (size_t r = 0; r < s.h; ++r) std::memcpy(&hay[r * stride + 5 + 1], &needle[r * s.w], s.w);
            const uint64_t norm = 255ull * s.w * s.h;
            for (uint64_t bound : {uint64_t{0}, norm / 10, norm / 3, norm}) {
                for (size_t offset : {0, 1}) {
                    for (SimdLevel level : vector_levels()) {
                        const Kernels& k = kernels_for(level);
                        for (size_t count : {size_t{1}, k.batch - 1, k.batch}) {
                            if (count == 0) continue;
                            BatchArgs args{hay.data() + offset, stride, needle.data(), s.w, s.h, bound, count};
                            uint64_t expected[64], actual[64];
                            uint64_t want = score_batch_reference(args, expected);
                            uint64_t got = k.score_batch(args, actual);
                            ASSERT_EQ(got, want) << name(level) << " " << s.w << "x" << s.h << " bound " << bound
                                                 << " count " << count << " offset " << offset;
                            for (size_t i = 0; i < count; ++i) {
                                if (want >> i & 1) {
                                    ASSERT_EQ(actual[i], expected[i]) << name(level) << " placement " << i;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ScoreKernels, MaximumContrastGivesTheNormAtEveryLevel) {
    // Every difference 255: the largest sum every lane must hold. Widths
    // straddle the 4-byte blocks, the 64-block flush of the 16-bit lanes and
    // the 257 columns up to which a row fits 16 bits; heights cover the
    // narrow path, the 16-bit head rows and the widened rows.
    std::vector<size_t> widths = {1, 3, 63, 64, 65, 127, 128, 129};
    for (size_t k : {256, 512, 768, 1024})
        for (size_t d : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) widths.push_back(k - 1 + d);
    std::vector<SimdLevel> levels = vector_levels();
    levels.insert(levels.begin(), SimdLevel::none);
    for (size_t w : widths) {
        for (size_t h : {size_t{1}, size_t{2}, size_t{3}, size_t{300}}) {
            if (255ull * w * h >= (1ull << 31)) continue;
            const size_t stride = w + 64 + kReadSlack;
            for (uint8_t hay_value : {uint8_t{0}, uint8_t{255}}) {
                const std::vector<uint8_t> hay(stride * h + kReadSlack, hay_value);
                const std::vector<uint8_t> needle(w * h, static_cast<uint8_t>(255 - hay_value));
                const uint64_t norm = 255ull * w * h;
                for (SimdLevel level : levels) {
                    const Kernels& k = kernels_for(level);
                    uint64_t sums[64];
                    const uint64_t all = k.batch == 64 ? ~uint64_t{0} : (uint64_t{1} << k.batch) - 1;
                    BatchArgs args{hay.data(), stride, needle.data(), w, h, norm, k.batch};
                    std::fill(std::begin(sums), std::end(sums), 0);
                    ASSERT_EQ(k.score_batch(args, sums), all) << name(level) << " " << w << "x" << h;
                    for (size_t i = 0; i < k.batch; ++i)
                        ASSERT_EQ(sums[i], norm) << name(level) << " " << w << "x" << h << " placement " << i;
                    args.bound = norm - 1;
                    ASSERT_EQ(k.score_batch(args, sums), 0u) << name(level) << " " << w << "x" << h << " bound norm-1";
                }
            }
        }
    }
}

TEST(SplitKernels, EveryLevelSplitsLikeTheReference) {
    // Runs just past each vector width, unaligned, with the extremes 0 and
    // 255 next to each other in every phase (a sign or saturation slip in
    // the packs shows there) and random bytes.
    std::mt19937 rng(3);
    auto random = random_bytes(4 * 200 + 1, rng);
    std::vector<uint8_t> extremes(4 * 200 + 1);
    for (size_t i = 0; i < extremes.size(); ++i) extremes[i] = (i * 5 / 3) % 2 ? 255 : 0;
    for (const auto* bytes : {&random, &extremes}) {
        for (SimdLevel level : vector_levels()) {
            for (size_t offset : {0, 1}) {
                for (size_t quads : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 199}) {
                    std::vector<uint8_t> expected(4 * (quads + 1), 0x5A), actual(4 * (quads + 1), 0x5A);
                    uint8_t *want[4], *got[4];
                    for (size_t k = 0; k < 4; ++k) {
                        want[k] = expected.data() + k * (quads + 1);
                        got[k] = actual.data() + k * (quads + 1);
                    }
                    split4_run_reference(bytes->data() + offset, quads, want);
                    kernels_for(level).split4_run(bytes->data() + offset, quads, got);
                    ASSERT_EQ(actual, expected) << name(level) << " quads " << quads << " offset " << offset;
                }
            }
        }
    }
}

TEST(RowBoundKernels, EveryLevelKeepsTheReferencePlacements) {
    // Row sums at the extremes (0 against 65535, which saturates 16-bit
    // lanes after one row), random ones, and bounds on both sides of the
    // sums; counts just past 8 and 16 lanes and up to 64 placements; heights
    // of the block bounds (2, 3, 4 and 8 rows, unrolled in the AVX2 kernel)
    // and on both sides of its 8-row steps between early exits.
    std::mt19937 rng(5);
    const size_t stride = 80, rows = 70;
    std::vector<uint16_t> high(stride * rows, 65535), low(stride * rows, 0), random(stride * rows);
    for (auto& v : random) v = static_cast<uint16_t>(rng());
    for (size_t i = 0; i < random.size(); i += 3) random[i] = 40000;
    std::vector<uint16_t> needle_low(rows, 0), needle_high(rows, 65535), needle_mid(rows, 40000);
    struct Case {
        const std::vector<uint16_t>* hay;
        const std::vector<uint16_t>* needle;
    } cases[] = {{&high, &needle_low}, {&low, &needle_high}, {&high, &needle_high}, {&random, &needle_mid}};
    for (const Case& c : cases) {
        for (size_t height : {1, 2, 3, 4, 7, 8, 9, 16, 17, 70}) {
            for (uint64_t bound : {uint64_t{0}, uint64_t{1}, uint64_t{30000}, uint64_t{65534}}) {
                for (size_t count : {1, 7, 8, 9, 15, 16, 17, 33, 63, 64}) {
                    RowSumArgs args{c.hay->data(), stride, c.needle->data(), height, bound, count};
                    const uint64_t want = row_bound_batch_reference(args);
                    for (SimdLevel level : vector_levels())
                        ASSERT_EQ(kernels_for(level).row_bound_batch(args), want)
                            << name(level) << " height " << height << " bound " << bound << " count " << count;
                }
            }
        }
    }
    // Known answers: 0 against 65535 exceeds any bound below 65535; equal sums never do.
    RowSumArgs apart{high.data(), stride, needle_low.data(), 1, 65534, 64};
    RowSumArgs equal{high.data(), stride, needle_high.data(), 70, 0, 64};
    for (SimdLevel level : vector_levels()) {
        EXPECT_EQ(kernels_for(level).row_bound_batch(apart), 0u) << name(level);
        EXPECT_EQ(kernels_for(level).row_bound_batch(equal), ~uint64_t{0}) << name(level);
    }
}

TEST(WindowSumKernels, EveryLevelSumsLikeTheReference) {
    // All 255 up to the widest window that fits 16 bits (255 x 257 = 65535),
    // all 0, alternating extremes and random rows; counts just past the 16
    // steps of a vector, around the 128 from which the row is summed in four
    // stretches side by side, and as long as a reduced screen's rows; widths
    // just past 16 and 32.
    std::mt19937 rng(9);
    const size_t length = 800;
    std::vector<uint8_t> white(length, 255), black(length, 0), alternating(length), random(length);
    for (size_t i = 0; i < length; ++i) alternating[i] = i % 2 ? 255 : 0;
    for (auto& v : random) v = static_cast<uint8_t>(rng());
    for (const auto* row : {&white, &black, &alternating, &random}) {
        for (size_t width : {1, 2, 15, 16, 17, 31, 32, 33, 128, 256, 257}) {
            for (size_t count : {0, 1, 2, 16, 17, 18, 32, 33, 64, 127, 128, 129, 143, 465, 511}) {
                std::vector<uint16_t> want(count + 1, 7), got(count + 1, 7);
                window_sums_run_reference(row->data(), width, count, want.data());
                for (size_t x = 0; x < count; ++x) {
                    uint32_t sum = 0;
                    for (size_t k = 0; k < width; ++k) sum += (*row)[x + k];
                    ASSERT_EQ(want[x], sum) << "reference width " << width << " x " << x;
                }
                ASSERT_EQ(want[count], 7) << "reference wrote past count " << count;
                for (SimdLevel level : vector_levels()) {
                    std::fill(got.begin(), got.end(), uint16_t{7});
                    kernels_for(level).window_sums_run(row->data(), width, count, got.data());
                    ASSERT_EQ(got, want) << name(level) << " width " << width << " count " << count;
                }
            }
        }
    }
}

TEST(AddRowsKernels, EveryLevelAddsLikeTheReference) {
    // Block sums at the 16-bit edge: the five rows of an odd column sum to
    // 65535 exactly, those of an even column to 65536, which wraps to 0 at
    // every level alike. Counts
    // just past the 16 lanes of a vector, block heights 1 to 5 (2 and 4 have
    // unrolled versions).
    std::mt19937 rng(4);
    const size_t stride = 150;
    std::vector<uint16_t> edge(5 * stride, 16383), random(5 * stride);
    for (size_t x = 0; x < stride; ++x) edge[4 * stride + x] = x % 2 ? 3 : 1;
    for (size_t x = 0; x < stride; ++x) edge[3 * stride + x] = x % 2 ? 16383 : 16386;
    for (auto& v : random) v = static_cast<uint16_t>(rng());
    for (const auto* rows : {&edge, &random}) {
        for (size_t k = 1; k <= 5; ++k) {
            for (size_t count : {0, 1, 15, 16, 17, 31, 32, 33, 143}) {
                std::vector<uint16_t> want(count + 1, 7), got(count + 1, 7);
                add_rows_run_reference(rows->data(), stride, k, count, want.data());
                for (size_t x = 0; x < count; ++x) {
                    uint32_t sum = 0;
                    for (size_t i = 0; i < k; ++i) sum += (*rows)[i * stride + x];
                    ASSERT_EQ(want[x], static_cast<uint16_t>(sum)) << "reference k " << k << " x " << x;
                }
                ASSERT_EQ(want[count], 7) << "reference wrote past count " << count;
                for (SimdLevel level : vector_levels()) {
                    std::fill(got.begin(), got.end(), uint16_t{7});
                    kernels_for(level).add_rows_run(rows->data(), stride, k, count, got.data());
                    ASSERT_EQ(got, want) << name(level) << " k " << k << " count " << count;
                }
            }
        }
    }
    EXPECT_EQ(edge[0] + edge[stride] + edge[2 * stride] + edge[3 * stride + 1] + edge[4 * stride + 1], 65535);
}
