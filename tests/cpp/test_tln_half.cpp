// Half-to-single widening: every binary16 pattern, on both paths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tln/half.h"
#include "tln/tln_model.h"

namespace {

using namespace rc::tln;

// The value each pattern stands for, computed from its definition with
// ldexp rather than by moving bits around.
uint32_t reference_bits(uint16_t h) {
    const bool negative = h & 0x8000;
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    if (exponent == 31 && mantissa != 0) {
        // A NaN keeps its payload under the quiet bit.
        return (negative ? 0x80000000u : 0u) | 0x7FC00000u | (static_cast<uint32_t>(mantissa) << 13);
    }
    float magnitude = exponent == 31  ? INFINITY
                      : exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                      : std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
    return std::bit_cast<uint32_t>(negative ? -magnitude : magnitude);
}

std::vector<uint16_t> every_pattern() {
    std::vector<uint16_t> all(65536);
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    return all;
}

TEST(TlnHalf, EveryPatternMatchesItsValueOnEveryPath) {
    const auto all = every_pattern();
    std::vector<float> software(all.size()), f16c(all.size()), dispatched(all.size());
    halves_to_floats_software(all.data(), software.data(), all.size());
    halves_to_floats_f16c(all.data(), f16c.data(), all.size());
    // Start one element in, so the vector body reads unaligned and leaves
    // a tail of 7 elements for the scalar rule.
    dispatched[0] = software[0];
    halves_to_floats(all.data() + 1, dispatched.data() + 1, all.size() - 1);
    if (!f16c_available()) GTEST_LOG_(INFO) << "no F16C here: the F16C path is the software rule";

    int mismatches = 0;
    for (uint32_t i = 0; i < all.size() && mismatches < 10; ++i) {
        const uint32_t want = reference_bits(all[i]);
        const uint32_t got[] = {half_to_float_bits(all[i]), std::bit_cast<uint32_t>(software[i]),
                                std::bit_cast<uint32_t>(f16c[i]), std::bit_cast<uint32_t>(dispatched[i])};
        for (uint32_t g : got) {
            if (g != want) {
                ADD_FAILURE() << std::hex << "half 0x" << i << ": got 0x" << g << ", want 0x" << want;
                ++mismatches;
                break;
            }
        }
    }
}

TEST(TlnHalf, KnownValues) {
    const struct {
        uint16_t half;
        uint32_t single;
    } known[] = {
        {0x3C00, 0x3F800000},  // 1.0
        {0xC000, 0xC0000000},  // -2.0
        {0x0001, 0x33800000},  // 2^-24, the smallest subnormal
        {0x03FF, 0x387FC000},  // the largest subnormal
        {0x0400, 0x38800000},  // 2^-14, the smallest normal
        {0x7BFF, 0x477FE000},  // 65504, the largest finite
        {0x7C00, 0x7F800000},  // +inf
        {0x8000, 0x80000000},  // -0.0
        {0x7E00, 0x7FC00000},  // quiet NaN
        {0x7C01, 0x7FC02000},  // signalling NaN payload 1, made quiet
        {0xFFFF, 0xFFFFE000},  // negative NaN, full payload
    };
    for (const auto& k : known) {
        TlnTensor tensor{{1}, {k.half}};
        const auto widened = tensor_to_f32(tensor);
        ASSERT_EQ(widened.size(), 1u);
        EXPECT_EQ(std::bit_cast<uint32_t>(widened[0]), k.single) << std::hex << "half 0x" << k.half;
    }
}

}  // namespace
