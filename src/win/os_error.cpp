#include "win/os_error.h"

#include "common/utf16.h"

namespace rc::win {

namespace {

constexpr DWORD kNtStatusBit = 0x10000000;
constexpr DWORD kBufferUnits = 2048;

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string os_error_text(DWORD code) {
    // Error numbers print as Windows reports them in Python: signed 32-bit.
    const std::string number = std::to_string(static_cast<int32_t>(code));
    WCHAR buffer[kBufferUnits];
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    LPCVOID source = nullptr;
    DWORD lookup = code;
    if (code & kNtStatusBit) {
        lookup = code & ~kNtStatusBit;
        if (HMODULE ntdll = GetModuleHandleA("NTDLL.DLL")) {
            flags |= FORMAT_MESSAGE_FROM_HMODULE;
            source = ntdll;
        }
    }
    DWORD length = FormatMessageW(flags, source, lookup, 0, buffer, kBufferUnits, nullptr);
    std::string text;
    if (length == 0 || length > kBufferUnits) {
        DWORD format_error = GetLastError();
        text = "OS Error " + number + " (FormatMessageW() returned error " +
               std::to_string(static_cast<int32_t>(format_error)) + ")";
    } else {
        text = utf16_to_utf8(buffer, length);
        while (!text.empty() && is_trailing_space(text.back())) text.pop_back();
    }
    return text + " (os error " + number + ")";
}

std::string call_failed(const char* call, DWORD code) {
    return std::string(call) + " failed (Windows error: " + os_error_text(code) + ")";
}

std::string call_failed_last_error(const char* call) { return call_failed(call, GetLastError()); }

}  // namespace rc::win
