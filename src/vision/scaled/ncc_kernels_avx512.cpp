// The correlation kernels compiled for AVX-512 with FMA (build.cmake), called
// only on CPUs that have them: the same source as the other builds, with
// twice the outputs per block to fill the wider registers.
#if defined(_M_X64) || defined(__x86_64__)
#include "vision/scaled/ncc_kernels.h"

#define RC_NCC_WIDE_BLOCK 128
#include "vision/scaled/ncc_kernels_impl.h"

RC_NCC_DEFINE_KERNELS(avx512)
#endif
