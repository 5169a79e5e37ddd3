// The vector instruction level the vision kernels run at: the best the CPU
// and the operating system support, capped by the build (RC_SIMD_CAP) and,
// for tests, at run time. The exact matcher's byte kernels and the
// correlation kernels both dispatch on it.
#pragma once

namespace rc::vision {

enum class SimdLevel : int { none = 0, sse2 = 1, avx2 = 2, avx512bw = 3 };

// The best level the CPU and the operating system support, capped by the
// build. Found once.
SimdLevel best_simd_level();

// The level the kernels use now: best_simd_level() or the cap set below,
// whichever is lower.
SimdLevel simd_level();

// Caps the level for every later kernel call (for tests).
void limit_simd_level(SimdLevel level);

}  // namespace rc::vision
