// Conversions between the platform's UTF-16 strings (WCHAR) and UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace rc {

using WideString = std::basic_string<WCHAR>;

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const WCHAR* text, size_t length);
std::string utf16_to_utf8(const WCHAR* text);  // up to the terminating 0

// Plain ASCII (names of calls, threads, modules) widened unit by unit.
WideString ascii_to_wide(const char* text);

}  // namespace rc
