/*
 * Chooses between two tables of correlation and dot-product functions: AVX2 when the requested
 * level and the CPU both reach it, plain C++ otherwise.
 */
#include "vision/ncc_kernels.h"

#include "vision/ncc_kernels_impl.h"

#if defined(_M_X64) || defined(__x86_64__)
#define RC_NCC_X86 1
#endif

namespace rc::vision {

void correlate_row_reference(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                             size_t count, float* out) {
    correlate_row_body(image, stride, needle, nw, nh, count, out);
}

float dot_reference(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

namespace {
constexpr NccKernels kReferenceNcc{SimdLevel::none, correlate_row_reference, dot_reference};
#ifdef RC_NCC_X86
// The AVX2 functions are defined only on x86-64; elsewhere this table would not link.
constexpr NccKernels kAvx2Ncc{SimdLevel::avx2, correlate_row_avx2, dot_avx2};
#endif
}  // namespace

const NccKernels& ncc_kernels_for(SimdLevel level) {
#ifdef RC_NCC_X86
    // Without the second test, a request above the CPU's level would run instructions it lacks.
    // Levels above avx2 also get this table.
    if (level >= SimdLevel::avx2 && best_simd_level() >= SimdLevel::avx2) return kAvx2Ncc;
#endif
    (void)level;
    return kReferenceNcc;
}

const NccKernels& ncc_kernels() { return ncc_kernels_for(kernels().level); }

}  // namespace rc::vision
