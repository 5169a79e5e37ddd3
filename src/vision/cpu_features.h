// What the processor and the operating system let the vector kernels use.
#pragma once

namespace rc::vision {

struct CpuFeatures {
    bool sse2 = false;
    bool avx2 = false;      // with the OS saving YMM state
    bool avx512bw = false;  // AVX-512 F and BW, with the OS saving ZMM state
};

CpuFeatures detect_cpu_features();

}  // namespace rc::vision
