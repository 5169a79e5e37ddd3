#include "vision/exact/kernels.h"

#include <algorithm>

#if defined(_M_X64) || defined(__x86_64__)
#define RC_VISION_X86 1
#endif

namespace rc::vision {

namespace {

// Per-placement kernels gain nothing from long batches; short ones let the
// row scan tighten its bound sooner. The AVX-512 level uses the AVX2 phase
// split, row-sum bound (16 placements per step cost little next to the
// differences they save), window sums and block sums; SSE2 has the plain
// window and block sums.
constexpr Kernels kReference{SimdLevel::none,
                             grey_run_reference,
                             score_batch_reference,
                             split4_run_reference,
                             row_bound_batch_reference,
                             window_sums_run_reference,
                             add_rows_run_reference,
                             8,
                             0};
#ifdef RC_VISION_X86
constexpr Kernels kSse2{SimdLevel::sse2,
                        grey_run_sse2,
                        score_batch_sse2,
                        split4_run_sse2,
                        row_bound_batch_sse2,
                        window_sums_run_reference,
                        add_rows_run_reference,
                        8,
                        0};
constexpr Kernels kAvx2{SimdLevel::avx2,
                        grey_run_avx2,
                        score_batch_avx2,
                        split4_run_avx2,
                        row_bound_batch_avx2,
                        window_sums_run_avx2,
                        add_rows_run_avx2,
                        32,
                        kReadSlack};
constexpr Kernels kAvx512{SimdLevel::avx512bw,
                          grey_run_avx512,
                          score_batch_avx512,
                          split4_run_avx2,
                          row_bound_batch_avx2,
                          window_sums_run_avx2,
                          add_rows_run_avx2,
                          64,
                          kReadSlack};
#endif

}  // namespace

const Kernels& kernels_for(SimdLevel level) {
    level = std::min(level, best_simd_level());
    switch (level) {
#ifdef RC_VISION_X86
        case SimdLevel::avx512bw: return kAvx512;
        case SimdLevel::avx2: return kAvx2;
        case SimdLevel::sse2: return kSse2;
#endif
        default: return kReference;
    }
}

const Kernels& kernels() { return kernels_for(simd_level()); }

}  // namespace rc::vision
