#include "tinylocate/half.h"

#include <bit>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#define RC_X86_CPUID 1
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define RC_X86_CPUID 1
#endif

namespace rc::tln {

// Defined in half_f16c.cpp, which is built with the F16C instruction set
// enabled; only called after the CPU check below.
void halves_to_floats_f16c_unchecked(const uint16_t* in, float* out, size_t count);

namespace {

#if defined(RC_X86_CPUID)
bool detect_f16c() {
    unsigned ecx = 0;
#if defined(_MSC_VER)
    int regs[4] = {};
    __cpuid(regs, 1);
    ecx = static_cast<unsigned>(regs[2]);
#else
    unsigned eax = 0, ebx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
#endif
    const bool f16c = (ecx >> 29) & 1;
    const bool osxsave = (ecx >> 27) & 1;
    const bool avx = (ecx >> 28) & 1;
    if (!(f16c && osxsave && avx)) return false;
    // F16C is VEX-encoded: the OS must save the YMM state (XCR0 bits 1 and 2).
#if defined(_MSC_VER)
    const unsigned long long xcr0 = _xgetbv(0);
#else
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned long long xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
    return (xcr0 & 6) == 6;
}
#else
bool detect_f16c() { return false; }
#endif

}  // namespace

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

bool f16c_available() {
    static const bool available = detect_f16c();
    return available;
}

void halves_to_floats_f16c(const uint16_t* in, float* out, size_t count) {
    if (f16c_available()) {
        halves_to_floats_f16c_unchecked(in, out, count);
    } else {
        halves_to_floats_software(in, out, count);
    }
}

void halves_to_floats(const uint16_t* in, float* out, size_t count) { halves_to_floats_f16c(in, out, count); }

}  // namespace rc::tln
