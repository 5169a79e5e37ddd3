#include "common/utf8.h"

namespace rc {

size_t utf8_sequence_length(const uint8_t* text, size_t size) {
    const uint8_t lead = text[0];
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (size < length) return 0;
    if (text[1] < low || text[1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if ((text[k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

bool is_valid_utf8(const uint8_t* text, size_t size) {
    size_t i = 0;
    while (i < size) {
        const size_t length = utf8_sequence_length(text + i, size - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t length = utf8_sequence_length(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace rc
