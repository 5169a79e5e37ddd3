// The correlation kernels compiled for AVX2 and FMA (build.cmake), called
// only on CPUs that have both. The compiler fuses each multiply and add, so
// results differ from the reference version's by rounding alone.
#if defined(_M_X64) || defined(__x86_64__)
#include "vision/scaled/ncc_kernels.h"
#include "vision/scaled/ncc_kernels_impl.h"

RC_NCC_DEFINE_KERNELS(avx2)
#endif
