// What the processor and the operating system let vector code use: the one
// place that asks CPUID and XGETBV, for every instruction-set dispatcher.
#pragma once

namespace rc {

struct CpuFeatures {
    bool sse2 = false;
    bool f16c = false;      // with the OS saving YMM state (F16C is VEX-encoded)
    bool avx2 = false;      // with the OS saving YMM state
    bool fma = false;       // FMA3, with the OS saving YMM state
    bool avx512bw = false;  // AVX-512 F and BW, with the OS saving ZMM state
};

// Detected on first use, then fixed for the life of the process.
const CpuFeatures& cpu_features();

}  // namespace rc
