#include "common/thread_name.h"

#include <windows.h>

#include "common/utf16.h"

#if defined(__MINGW32__) && !defined(RC_SIMULATED_PLATFORM)
// kernel32 exports these since Windows 10 1607 and mingw-w64's import library
// has them, but its headers before version 11 do not declare them. A second,
// identical declaration is harmless where they do.
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
#endif

namespace rc {

std::string current_thread_name() {
    PWSTR description = nullptr;
    if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) return {};
    std::string name = utf16_to_utf8(description);
    LocalFree(description);
    return name;
}

bool set_current_thread_name(const char* name) {
    auto wide = ascii_to_wide(name);
    return SUCCEEDED(SetThreadDescription(GetCurrentThread(), wide.c_str()));
}

}  // namespace rc
