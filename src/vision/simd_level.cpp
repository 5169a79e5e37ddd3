/*
 * Resolves the vector level as the lower of a limit detected once and an atomic cap re-read on
 * each call.
 */
#include "vision/simd_level.h"

#include <algorithm>
#include <atomic>

#include "common/cpu_features.h"

namespace rc::vision {

namespace {

// Starts at the top level, so it restricts nothing until lowered; it guards no other data, so
// relaxed ordering is enough.
std::atomic<int> level_cap{static_cast<int>(SimdLevel::avx512bw)};

}  // namespace

SimdLevel best_simd_level() {
    static const SimdLevel best = [] {
        const CpuFeatures& f = cpu_features();
        SimdLevel level = SimdLevel::none;
        if (f.avx512bw)
            level = SimdLevel::avx512bw;
        else if (f.avx2)
            level = SimdLevel::avx2;
        else if (f.sse2)
            level = SimdLevel::sse2;
        // Enumerators rise with capability, so min applies the build cap: avx512bw (3) under a cap
        // of 2 gives avx2.
        return std::min(level, static_cast<SimdLevel>(RC_SIMD_CAP_LEVEL));
    }();
    return best;
}

SimdLevel simd_level() {
    return std::min(static_cast<SimdLevel>(level_cap.load(std::memory_order_relaxed)), best_simd_level());
}

void limit_simd_level(SimdLevel level) { level_cap.store(static_cast<int>(level), std::memory_order_relaxed); }

}  // namespace rc::vision
