// UTF-8 validation, strict: no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rc {

// Length of the valid sequence starting at text[0] (1 to 4), or 0 when the
// bytes there do not start a valid sequence. `size` must be at least 1.
size_t utf8_sequence_length(const uint8_t* text, size_t size);

bool is_valid_utf8(const uint8_t* text, size_t size);

// The text with every byte that does not belong to a valid sequence replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace rc
