/*
 * Pairs each build of the correlation kernels with its level in a constant table and hands out the
 * table that suits the CPU and the level asked for.
 */
#include "vision/scaled/ncc_kernels.h"

#include <algorithm>

#include "common/cpu_features.h"
#include "vision/scaled/ncc_kernels_impl.h"

#if defined(_M_X64) || defined(__x86_64__)
#define RC_NCC_X86 1
#endif

// Stands outside any namespace because the macro opens rc::vision itself.
RC_NCC_DEFINE_KERNELS(reference)

namespace rc::vision {

namespace {
constexpr NccKernels kReferenceNcc{SimdLevel::none, correlate_row_reference, correlate_grid_reference,
                                   normalise_row_reference};
#ifdef RC_NCC_X86
constexpr NccKernels kAvx512Ncc{SimdLevel::avx512bw, correlate_row_avx512, correlate_grid_avx512, normalise_row_avx512};
constexpr NccKernels kAvx2Ncc{SimdLevel::avx2, correlate_row_avx2, correlate_grid_avx2, normalise_row_avx2};
#endif
}  // namespace

const NccKernels& ncc_kernels_for(SimdLevel level) {
#ifdef RC_NCC_X86
    // Every AVX2 processor so far has FMA too, but they are separate flags.
    if (cpu_features().fma) {
        // Caps the request at what the CPU has: avx512bw asked of an AVX2 machine gives avx2.
        const SimdLevel usable = std::min(level, best_simd_level());
        if (usable >= SimdLevel::avx512bw) return kAvx512Ncc;
        if (usable >= SimdLevel::avx2) return kAvx2Ncc;
    }
#endif
    (void)level;
    // Reached off x86, without FMA, or for a level below avx2.
    return kReferenceNcc;
}

const NccKernels& ncc_kernels() { return ncc_kernels_for(simd_level()); }

}  // namespace rc::vision
