#include "tln/half.h"

#include <bit>

#include "common/cpu_features.h"

namespace rc::tln {

// Defined in half_f16c.cpp, which is built with the F16C instruction set
// enabled; only called once f16c_available() says the CPU has it.
void halves_to_floats_f16c_unchecked(const uint16_t* in, float* out, size_t count);

uint32_t half_to_float_bits(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    const uint32_t exponent = (half >> 10) & 0x1F;
    const uint32_t mantissa = half & 0x3FF;
    if (exponent == 0x1F) {
        if (mantissa == 0) return sign | 0x7F800000;
        return sign | 0x7FC00000 | (mantissa << 13);
    }
    if (exponent == 0) {
        if (mantissa == 0) return sign;
        // Subnormal m × 2^-24: normalise so the leading 1 lands on bit 10.
        // With the leading bit at position p (0..9) the value is
        // 1.f × 2^(p-24), i.e. a biased binary32 exponent of p + 103.
        const int p = 31 - std::countl_zero(mantissa);
        const uint32_t fraction = (mantissa << (10 - p)) & 0x3FF;
        return sign | (static_cast<uint32_t>(p + 103) << 23) | (fraction << 13);
    }
    return sign | ((static_cast<uint32_t>(half & 0x7FFF) << 13) + 0x38000000);
}

void halves_to_floats_software(const uint16_t* in, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(half_to_float_bits(in[i]));
}

bool f16c_available() { return cpu_features().f16c; }

void halves_to_floats_f16c(const uint16_t* in, float* out, size_t count) {
    if (f16c_available()) {
        halves_to_floats_f16c_unchecked(in, out, count);
    } else {
        halves_to_floats_software(in, out, count);
    }
}

void halves_to_floats(const uint16_t* in, float* out, size_t count) { halves_to_floats_f16c(in, out, count); }

}  // namespace rc::tln
