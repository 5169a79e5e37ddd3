// CPUID and XGETBV differ between MSVC and GCC-compatible compilers; this is
// the one file that deals with that.
#include "common/cpu_features.h"

#if defined(_M_X64) || defined(__x86_64__)
#define RC_X86_64 1
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace rc {

namespace {

#ifdef RC_X86_64
void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]) {
#if defined(_MSC_VER)
    int out[4];
    __cpuidex(out, static_cast<int>(leaf), static_cast<int>(subleaf));
    for (int i = 0; i < 4; ++i) regs[i] = static_cast<unsigned>(out[i]);
#else
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

unsigned long long xcr0() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    unsigned eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
#endif
}

CpuFeatures detect() {
    CpuFeatures f;
    f.sse2 = true;  // part of x86-64
    unsigned r[4];
    cpuid(0, 0, r);
    const unsigned max_leaf = r[0];
    cpuid(1, 0, r);
    const bool osxsave = (r[2] >> 27) & 1;
    const bool avx = (r[2] >> 28) & 1;
    const bool f16c = (r[2] >> 29) & 1;
    const bool fma = (r[2] >> 12) & 1;
    if (!osxsave || !avx) return f;
    const unsigned long long xcr = xcr0();
    const bool ymm_state = (xcr & 0x6) == 0x6;    // XMM and YMM
    const bool zmm_state = (xcr & 0xE6) == 0xE6;  // and opmask, ZMM 0-15 upper halves, ZMM 16-31
    f.f16c = ymm_state && f16c;
    f.fma = ymm_state && fma;
    if (max_leaf < 7) return f;
    cpuid(7, 0, r);
    f.avx2 = ymm_state && ((r[1] >> 5) & 1);
    f.avx512bw = f.avx2 && zmm_state && ((r[1] >> 16) & 1) && ((r[1] >> 30) & 1);
    return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace rc
