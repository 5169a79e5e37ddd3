// Widening of IEEE 754 binary16 patterns to binary32.
//
// Every binary16 value is exactly representable in binary32, so the result
// is fixed bit for bit; NaNs keep their payload, shifted into the top of the
// binary32 mantissa, with the quiet bit set. The F16C instruction does exactly
// this, and the software rule reproduces it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rc::tln {

// The binary32 bit pattern of one binary16 pattern, computed in software.
uint32_t half_to_float_bits(uint16_t half);

// Widens `count` values; uses F16C when the processor and the OS support it.
void halves_to_floats(const uint16_t* in, float* out, size_t count);

// The two paths, for tests and benchmarks.
void halves_to_floats_software(const uint16_t* in, float* out, size_t count);
bool f16c_available();
// Only when f16c_available(); otherwise falls back to software.
void halves_to_floats_f16c(const uint16_t* in, float* out, size_t count);

}  // namespace rc::tln
