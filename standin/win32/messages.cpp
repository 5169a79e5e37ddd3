// Per-thread last error, the system message table and thread descriptions.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "sim_state.h"

namespace {

// One value per thread, so a failure on one thread does not overwrite the error another is about
// to read.
thread_local DWORD last_error = 0;

// Windows' own English texts (the system appends CR LF to each).
const std::map<DWORD, std::string_view>& system_messages() {
    // Built on the first call, which C++ makes thread-safe. The views point at string literals,
    // which live as long as the program. Placeholders such as %1 are plain text here:
    // FormatMessageW copies them unexpanded.
    static const std::map<DWORD, std::string_view> table = {
        {0, "The operation completed successfully.\r\n"},
        {1, "Incorrect function.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {4, "The system cannot open the file.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this command.\r\n"},
        {14, "Not enough memory resources are available to complete this operation.\r\n"},
        {31, "A device attached to the system is not functioning.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {258, "The wait operation timed out.\r\n"},
        {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
        {1400, "Invalid window handle.\r\n"},
        {1426, "Invalid hook procedure type.\r\n"},
        {1427, "Invalid hook procedure.\r\n"},
        {1428, "Cannot set nonlocal hook without a module handle.\r\n"},
        {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
        {1455, "The paging file is too small for this operation to complete.\r\n"},
        {1460, "This operation returned because the timeout period expired.\r\n"},
        {1461, "Invalid monitor handle.\r\n"},
    };
    return table;
}

// NTSTATUS texts of ntdll's message table (looked up with bit 28 cleared).
const std::map<DWORD, std::string_view>& ntdll_messages() {
    // FormatMessageW searches with the number exactly as passed, so the caller clears bit 28
    // itself: 0xD0000005 has to be given as 0xC0000005.
    static const std::map<DWORD, std::string_view> table = {
        {0xC0000005, "The instruction at 0x%p referenced memory at 0x%p. The memory could not be %s.\r\n"},
        {0xC0000017,
         "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to complete the specified "
         "operation.\r\n"},
        {0xC0000022,
         "{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
         "rights.\r\n"},
    };
    return table;
}

// Has no contents; its address serves as the module handle of ntdll.dll, which GetModuleHandleA
// hands out and FormatMessageW compares with lpSource.
struct NtdllModule {
} ntdll_module;

// Descriptions are asked for and set by the thread itself only.
thread_local std::u16string thread_description;

}  // namespace

extern "C" {

// The thread's last error itself: the one pair of entry points without the
// prologue, which sets it on every failure.
void WINAPI SetLastError(DWORD dwErrCode) { last_error = dwErrCode; }

DWORD WINAPI GetLastError(void) { return last_error; }

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    sim::Call call("GetModuleHandleA");
    if (call.failing) return call.fail<HMODULE>(nullptr);
    // The name matches in any case. A null name must not reach strcasecmp and goes to the failure
    // below.
    if (lpModuleName != nullptr && strcasecmp(lpModuleName, "ntdll.dll") == 0)
        return reinterpret_cast<HMODULE>(&ntdll_module);
    return call.fail<HMODULE>(nullptr, 126);  // ERROR_MOD_NOT_FOUND
}

// Looks the number up in the ntdll table, the system table or both, as the flags say, and widens
// the text into the caller's buffer. Nothing is written to the buffer unless the whole text fits.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, void* Arguments) {
    (void)Arguments;
    sim::Call call("FormatMessageW");
    if (call.failing) return call.fail<DWORD>(0);
    call.release();
    // Text goes into a buffer the caller provides, and the language must be 0; allocating the
    // buffer for the caller is refused as an invalid parameter.
    if (dwLanguageId != 0 || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || lpBuffer == nullptr)
        return call.fail<DWORD>(0, ERROR_INVALID_PARAMETER);
    std::string_view text;
    bool found = false;
    // Another module handle is not an error in itself: the search goes on with the system table if
    // that flag is set too.
    if ((dwFlags & FORMAT_MESSAGE_FROM_HMODULE) && lpSource == &ntdll_module) {
        auto it = ntdll_messages().find(dwMessageId);
        if (it != ntdll_messages().end()) text = it->second, found = true;
    }
    if (!found && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        auto it = system_messages().find(dwMessageId);
        if (it != system_messages().end()) text = it->second, found = true;
    }
    if (!found) return call.fail<DWORD>(0, ERROR_MR_MID_NOT_FOUND);
    // The extra one is the terminator. "Access is denied." with its CR LF has 19 characters, so
    // nSize must be at least 20.
    if (text.size() + 1 > nSize) return call.fail<DWORD>(0, 122);  // ERROR_INSUFFICIENT_BUFFER
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a wrong
    // 16-bit unit.
    for (size_t i = 0; i < text.size(); ++i) lpBuffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    lpBuffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    sim::Call call("LocalFree");  // counted; freeing cannot fail here
    call.release();
    // Matches the malloc in GetThreadDescription, so the two must change together. A null pointer
    // is accepted, as free ignores it.
    std::free(hMem);
    return nullptr;
}

// The pseudo-handle of the calling thread.
static HANDLE current_thread_pseudo_handle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

HANDLE WINAPI GetCurrentThread(void) {
    sim::Call call("GetCurrentThread");  // counted; it cannot fail
    return current_thread_pseudo_handle();
}

// Keeps the full UTF-16 text for GetThreadDescription and gives the host thread a shortened ASCII
// copy.
HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
    sim::Call call("SetThreadDescription");
    call.release();
    // Arguments are checked before the armed failure, so a wrong handle or null text gives E_FAIL
    // even when a failure is armed.
    if (hThread != current_thread_pseudo_handle() || lpThreadDescription == nullptr) return E_FAIL;
    // The result carries the error, as an HRESULT; the last error is left alone.
    if (call.failing) return static_cast<HRESULT>(0x80070000u | call.code);
    std::u16string text(lpThreadDescription);
    // The host's own thread name (15 bytes at most) shows in debuggers and ps.
    std::string host;
    // Works per 16-bit unit: a character outside ASCII becomes one question mark, or two if it is
    // a surrogate pair.
    for (char16_t c : text) host.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    // Linux refuses a name longer than 15 bytes and keeps the old one, hence the cut. The result
    // is ignored, as the description below does not depend on the host name.
    pthread_setname_np(pthread_self(), host.substr(0, 15).c_str());
    thread_description = std::move(text);
    return S_OK;
}

HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription) {
    sim::Call call("GetThreadDescription");
    call.release();
    if (hThread != current_thread_pseudo_handle() || ppszThreadDescription == nullptr) return E_FAIL;
    // Packs a Win32 error code into an HRESULT: code 5 becomes 0x80070005.
    if (call.failing) return static_cast<HRESULT>(0x80070000u | call.code);
    // The text belongs to the calling thread, so it can be read here after the lock has been
    // released.
    const std::u16string& text = thread_description;
    // Allocated with malloc because the caller frees it through LocalFree, which calls free. The
    // size is in bytes: an 8-unit name takes 18 with its terminator.
    auto* out = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    // The HRESULT form of ERROR_OUTOFMEMORY (14 is 0x0E). The caller's pointer is left untouched
    // on this and the other failures.
    if (out == nullptr) return static_cast<HRESULT>(0x8007000Eu);
    for (size_t i = 0; i < text.size(); ++i) out[i] = text[i];
    out[text.size()] = 0;
    *ppszThreadDescription = out;
    return S_OK;
}

}  // extern "C"
