// The engine's host arithmetic before anything reaches the device: RGB to
// planar binary32 with its size refusals, and batch-normalisation folding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu_engine/network/batch_norm.h"
#include "gpu_engine/network/layers.h"
#include "gpu_engine/network/planar_image.h"

namespace {

using rc::gpu::check_tensor_size;
using rc::gpu::rgb_to_planar;

TEST(GpuPlanarImage, EveryByteIsOneCorrectlyRoundedDivision) {
    // One pixel per byte value, each channel offset so all three planes see all 256.
    std::vector<uint8_t> rgb;
    for (int b = 0; b < 256; ++b) {
        rgb.push_back(static_cast<uint8_t>(b));
        rgb.push_back(static_cast<uint8_t>((b + 85) % 256));
        rgb.push_back(static_cast<uint8_t>((b + 170) % 256));
    }
    auto planes = rgb_to_planar(rgb.data(), rgb.size(), 16, 16);
    ASSERT_TRUE(planes.ok());
    ASSERT_EQ(planes->size(), 768u);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            const double exact = rgb[static_cast<size_t>(3 * i + c)] / 255.0;
            const float got = (*planes)[static_cast<size_t>(256 * c + i)];
            // Correctly rounded: no other binary32 value is closer to the quotient.
            EXPECT_LE(std::fabs(got - exact), std::fabs(std::nextafter(got, 2.0f) - exact)) << c << " " << i;
            EXPECT_LE(std::fabs(got - exact), std::fabs(std::nextafter(got, -1.0f) - exact)) << c << " " << i;
        }
    }
    EXPECT_EQ((*planes)[0], 0.0f);
    EXPECT_EQ((*planes)[255], 1.0f);
}

TEST(GpuPlanarImage, ChannelsBecomePlanesInRowMajorOrder) {
    const std::vector<uint8_t> one = {255, 0, 128};
    auto single = rgb_to_planar(one.data(), one.size(), 1, 1);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(*single, (std::vector<float>{1.0f, 0.0f, std::bit_cast<float>(0x3F008081u)}));  // 128/255 = 0.50196081

    // 3 wide, 2 high, then the same bytes read as 2 wide, 3 high, plus trailing
    // bytes that must be ignored.
    std::vector<uint8_t> rgb(18);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 10);
    rgb.push_back(7);
    for (auto [w, h] : {std::pair<uint64_t, uint64_t>{3, 2}, {2, 3}}) {
        auto planes = rgb_to_planar(rgb.data(), rgb.size(), w, h);
        ASSERT_TRUE(planes.ok());
        ASSERT_EQ(planes->size(), 18u);
        for (uint64_t c = 0; c < 3; ++c)
            for (uint64_t y = 0; y < h; ++y)
                for (uint64_t x = 0; x < w; ++x)
                    EXPECT_EQ((*planes)[(c * h + y) * w + x], static_cast<float>(rgb[3 * (y * w + x) + c]) / 255.0f);
    }
}

TEST(GpuPlanarImage, RefusesShortOverflowingAndOversizedImagesBeforeReading) {
    const std::vector<uint8_t> rgb(12);
    struct Case {
        uint64_t length, width, height;
        const char* message_start;
    } cases[] = {
        {11, 2, 2, "short RGB input"},
        {0, 1, 1, "short RGB input"},
        {UINT64_MAX, uint64_t{1} << 32, uint64_t{1} << 32, "RGB image dimensions overflow"},
        {UINT64_MAX, UINT64_MAX / 3 + 1, 1, "RGB image dimensions overflow"},  // only 3 n overflows
        // 3 x 715827883 = 2^31 + 1 values: more than 32-bit indices reach.
        {UINT64_MAX, 715827883, 1, "RGB image of 3 x 1 x 715827883 values exceeds"},
        {UINT64_MAX, 65536, 10923, "RGB image of 3 x 10923 x 65536 values exceeds"},
    };
    for (const Case& c : cases) {
        // The buffer behind `length` is tiny: a refusal must come before any read.
        auto planes = rgb_to_planar(rgb.data(), c.length, c.width, c.height);
        ASSERT_FALSE(planes.ok()) << c.width << " x " << c.height;
        EXPECT_EQ(planes.failure().kind, rc::ErrorKind::os);
        EXPECT_EQ(planes.failure().message.rfind(c.message_start, 0), 0u) << planes.failure().message;
    }
    // Zero-sized images pass: what a zero-sized allocation does is the driver's affair.
    auto empty = rgb_to_planar(rgb.data(), 0, 0, 5);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(GpuPlanarImage, TensorLimitIsTwoToTheThirtyOneValues) {
    const uint64_t max = (uint64_t{1} << 31) - 1;
    EXPECT_TRUE(check_tensor_size(1, 1, max, "t").ok());
    EXPECT_TRUE(check_tensor_size(3, 715827882, 1, "t").ok());
    EXPECT_TRUE(check_tensor_size(0, UINT64_MAX, 1, "t").ok());
    EXPECT_FALSE(check_tensor_size(1, 1, max + 1, "t").ok());
    EXPECT_FALSE(check_tensor_size(3, 715827883, 1, "t").ok());
    EXPECT_FALSE(check_tensor_size(2, uint64_t{1} << 32, uint64_t{1} << 32, "t").ok());  // plane overflows
    EXPECT_FALSE(check_tensor_size(uint64_t{1} << 40, uint64_t{1} << 30, 1, "t").ok());
}

TEST(GpuConvShape, OutputSizesAndTheInputsTooSmallForTheKernel) {
    using rc::gpu::ConvShape;
    struct Case {
        uint64_t input, kernel, stride;
        int64_t expected;  // -1: refused
    } cases[] = {
        {17, 3, 2, 9}, {9, 3, 2, 5},  {5, 3, 2, 3},  {3, 3, 2, 2}, {1, 3, 2, 1},  // 17 -> 9 -> 5 -> 3, 1 stays 1
        {8, 1, 1, 8},  {8, 2, 1, 9},  {8, 5, 2, 4},                             // even kernels grow the grid
        {0, 3, 1, -1}, {0, 1, 1, -1}, {0, 3, 2, -1},                          // nothing to convolve: would wrap
        {0, 2, 1, 1},                                                          // padding 1 covers a 2-tap kernel
    };
    for (const Case& c : cases) {
        const ConvShape shape{1, c.kernel, c.stride, c.kernel / 2, 1, rc::gpu::Activation::none};
        auto size = rc::gpu::conv_output_size(c.input, shape, "layer");
        if (c.expected < 0) {
            ASSERT_FALSE(size.ok()) << c.input << " " << c.kernel;
            EXPECT_EQ(size.failure().message.rfind("TinyLocate layer layer: ", 0), 0u);
        } else {
            ASSERT_TRUE(size.ok()) << c.input << " " << c.kernel;
            EXPECT_EQ(*size, static_cast<uint64_t>(c.expected)) << c.input << " " << c.kernel;
        }
    }
}

// The folding rule with every intermediate forced through a binary32 store,
// so that nothing here can be contracted either.
struct Folded {
    float scale, bias;
};
Folded fold_by_hand(float gamma, float beta, float mean, float variance) {
    volatile float sum = variance + 1e-5f;
    volatile float root = std::sqrt(static_cast<float>(sum));
    volatile float s = gamma / static_cast<float>(root);
    volatile float product = static_cast<float>(s) * mean;
    volatile float bias = beta - static_cast<float>(product);
    return {s, bias};
}

TEST(GpuBatchNormFold, MatchesTheSeparatelyRoundedRuleBitForBit) {
    constexpr size_t kChannels = 4096, kPer = 3;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.5f, 1.5f), small(-0.5f, 0.5f);
    std::vector<float> gamma(kChannels), beta(kChannels), mean(kChannels), variance(kChannels);
    std::vector<float> weights(kChannels * kPer);
    for (size_t i = 0; i < kChannels; ++i) {
        gamma[i] = unit(rng);
        beta[i] = small(rng);
        mean[i] = small(rng);
        variance[i] = unit(rng);
    }
    for (float& w : weights) w = small(rng);
    variance[0] = 0.0f;  // the epsilon alone: 1 / sqrt(1e-5)
    const std::vector<float> original = weights;

    const std::vector<float> bias =
        rc::gpu::fold_batch_norm(weights, rc::gpu::NormParameters{gamma, beta, mean, variance}, kChannels);
    ASSERT_EQ(bias.size(), kChannels);
    size_t fused_would_differ = 0;
    for (size_t i = 0; i < kChannels; ++i) {
        const Folded expected = fold_by_hand(gamma[i], beta[i], mean[i], variance[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(bias[i]), std::bit_cast<uint32_t>(expected.bias)) << "channel " << i;
        for (size_t j = 0; j < kPer; ++j)
            ASSERT_EQ(std::bit_cast<uint32_t>(weights[i * kPer + j]),
                      std::bit_cast<uint32_t>(original[i * kPer + j] * expected.scale));
        if (std::fma(-expected.scale, mean[i], beta[i]) != expected.bias) ++fused_would_differ;
    }
    // The data must be able to tell a contracted fold from the rule.
    EXPECT_GT(fused_would_differ, 100u);
}

}  // namespace
