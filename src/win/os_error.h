// Texts for Windows error codes.
#pragma once

#include <windows.h>

#include <string>

namespace rc::win {

// "{text} (os error {code})": the system's message for the code, trailing
// white space removed, or "OS Error {code} (FormatMessageW() returned error
// {fm_code})" when the system has none. Codes with bit 28 set (NTSTATUS
// values turned into HRESULTs) are also looked up in ntdll's message table.
std::string os_error_text(DWORD code);

// "{call} failed (Windows error: {os_error_text(code)})".
std::string call_failed(const char* call, DWORD code);

// call_failed for the calling thread's last error.
std::string call_failed_last_error(const char* call);

}  // namespace rc::win
