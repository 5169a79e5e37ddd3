// The correlation kernels compiled for AVX2 (build.cmake), called only on
// CPUs that have it. No fused multiply-add: the results stay bit-identical
// to the plain version's.
#if defined(_M_X64) || defined(__x86_64__)
#include "vision/ncc_kernels.h"

#include "vision/ncc_kernels_impl.h"

namespace rc::vision {

void correlate_row_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                        size_t count, float* out) {
    correlate_row_body(image, stride, needle, nw, nh, count, out);
}

float dot_avx2(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

}  // namespace rc::vision
#endif
