// The F16C body of the half-to-single widening. This file alone is built with
// the instruction set enabled (see build.cmake); the caller checks the CPU.
#include <cstddef>
#include <cstdint>

#include "tln/half.h"

#if defined(__F16C__) || (defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86)))
#include <immintrin.h>
#define RC_HAVE_F16C_BODY 1
#endif

namespace rc::tln {

void halves_to_floats_f16c_unchecked(const uint16_t* in, float* out, size_t count) {
    size_t i = 0;
#if defined(RC_HAVE_F16C_BODY)
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
    }
#endif
    // The tail (and every element on processors without F16C).
    halves_to_floats_software(in + i, out + i, count - i);
}

}  // namespace rc::tln
