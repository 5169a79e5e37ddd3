// The correlation kernels compiled for AVX2 and FMA (build.cmake), called
// only on CPUs that have both. The compiler fuses each multiply and add, so
// results differ from the plain version's by rounding alone.
#if defined(_M_X64) || defined(__x86_64__)
#include "vision/ncc_kernels.h"

#include "vision/ncc_kernels_impl.h"

namespace rc::vision {

void correlate_row_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                        size_t count, float* out) {
    correlate_row_body(image, stride, needle, nw, nh, count, out);
}

float dot_avx2(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

void normalise_row_avx2(const NormaliseArgs& args, float* out) { normalise_row_body(args, out); }

void correlate_few_avx2(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                        size_t count, float* out) {
    correlate_few_body(image, stride, needle, nw, nh, count, out);
}

}  // namespace rc::vision
#endif
