// The correlation kernels compiled for AVX-512 with FMA (build.cmake), called
// only on CPUs that have them: the same source as the other builds, with
// twice the outputs per block to fill the wider registers.
#if defined(_M_X64) || defined(__x86_64__)
#include "vision/ncc_kernels.h"

#define RC_NCC_WIDE_BLOCK 128
#include "vision/ncc_kernels_impl.h"

namespace rc::vision {

void correlate_row_avx512(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                          size_t count, float* out) {
    correlate_row_body(image, stride, needle, nw, nh, count, out);
}

float dot_avx512(const float* a, const float* b, size_t n) { return dot_body(a, b, n); }

void normalise_row_avx512(const NormaliseArgs& args, float* out) { normalise_row_body(args, out); }

void correlate_few_avx512(const float* image, size_t stride, const float* needle, size_t nw, size_t nh,
                          size_t count, float* out) {
    correlate_few_body(image, stride, needle, nw, nh, count, out);
}

}  // namespace rc::vision
#endif
