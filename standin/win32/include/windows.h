/* Our own declarations of the Win32 subset that the module calls, for hosts
 * without Windows. The entry points are implemented by the simulated desktop
 * (libwin32sim). Types keep Windows' widths: LONG and DWORD are 32-bit, WCHAR
 * is a 16-bit unit, INPUT is 40 bytes. */
#ifndef RC_STANDIN_WINDOWS_H
#define RC_STANDIN_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define CALLBACK
#define RC_SIM_API __attribute__((visibility("default")))

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
/* A fixed-width type rather than unsigned long, which is 64 bits wide on 64-bit Linux and would
   change the layout of the structs below. */
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t SHORT;
typedef unsigned int UINT;
typedef int INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR SIZE_T;
/* Signed on purpose: failure codes have the top bit set, so they read as negative numbers, which
   is what SUCCEEDED and FAILED test. */
typedef LONG HRESULT;
typedef char CHAR;
/* wchar_t is 32 bits wide on Linux, so text for these calls has to come from u"" literals; an L""
   literal has the wrong element type there. */
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef HANDLE HLOCAL;
typedef LONG_PTR LPARAM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LRESULT;

/* Gives each handle kind a pointer to its own incomplete struct, so the compiler refuses an HDC
   where an HWND is expected. HANDLE and HGDIOBJ are plain void pointers and accept any of them. */
#define RC_DECLARE_HANDLE(name) typedef struct name##__* name
RC_DECLARE_HANDLE(HWND);
RC_DECLARE_HANDLE(HDC);
RC_DECLARE_HANDLE(HBITMAP);
RC_DECLARE_HANDLE(HINSTANCE);
RC_DECLARE_HANDLE(HHOOK);
RC_DECLARE_HANDLE(DPI_AWARENESS_CONTEXT);
typedef HINSTANCE HMODULE;
typedef void* HGDIOBJ;
#undef RC_DECLARE_HANDLE

#define TRUE 1
#define FALSE 0
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
/* Tests the sign, not equality with S_OK: E_FAIL is 0x80004005, negative as a 32-bit signed value,
   while a positive code still counts as success. */
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* Error codes the module can meet. */
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
/* What FormatMessageW reports when none of the tables it was asked to search has the message
   number. */
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_INVALID_MONITOR_HANDLE 1461L

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

/* ---- Input ------------------------------------------------------------ */
#define INPUT_MOUSE 0
#define INPUT_KEYBOARD 1
#define INPUT_HARDWARE 2

#define MOUSEEVENTF_MOVE 0x0001
#define MOUSEEVENTF_LEFTDOWN 0x0002
#define MOUSEEVENTF_LEFTUP 0x0004
#define MOUSEEVENTF_RIGHTDOWN 0x0008
#define MOUSEEVENTF_RIGHTUP 0x0010
#define MOUSEEVENTF_MIDDLEDOWN 0x0020
#define MOUSEEVENTF_MIDDLEUP 0x0040
#define MOUSEEVENTF_XDOWN 0x0080
#define MOUSEEVENTF_XUP 0x0100
#define MOUSEEVENTF_WHEEL 0x0800
#define MOUSEEVENTF_HWHEEL 0x1000
#define MOUSEEVENTF_MOVE_NOCOALESCE 0x2000
#define MOUSEEVENTF_VIRTUALDESK 0x4000
#define MOUSEEVENTF_ABSOLUTE 0x8000

#define KEYEVENTF_EXTENDEDKEY 0x0001
#define KEYEVENTF_KEYUP 0x0002
#define KEYEVENTF_UNICODE 0x0004
#define KEYEVENTF_SCANCODE 0x0008

/* The one mapping MapVirtualKeyA answers; it returns 0 for other map types. */
#define MAPVK_VK_TO_VSC 0

typedef struct tagMOUSEINPUT {
    LONG dx;
    LONG dy;
    DWORD mouseData;
    DWORD dwFlags;
    DWORD time;
    /* Pointer-sized, so it aligns to 8 bytes on a 64-bit host: five 4-byte fields take 20 bytes, 4
       bytes of padding follow, and the struct comes to 32. */
    ULONG_PTR dwExtraInfo;
} MOUSEINPUT;

typedef struct tagKEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
} KEYBDINPUT;

typedef struct tagHARDWAREINPUT {
    DWORD uMsg;
    WORD wParamL;
    WORD wParamH;
} HARDWAREINPUT;

typedef struct tagINPUT {
    /* Says which union member is in use. With 4 bytes of padding after it and the 32-byte
       MOUSEINPUT as the largest member, the whole struct is 40 bytes on a 64-bit host. */
    DWORD type;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
        HARDWAREINPUT hi;
    };
} INPUT, *LPINPUT;

RC_SIM_API UINT WINAPI SendInput(UINT cInputs, LPINPUT pInputs, int cbSize);
RC_SIM_API BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
RC_SIM_API UINT WINAPI MapVirtualKeyA(UINT uCode, UINT uMapType);
/* The low byte of the result is the virtual key, the high byte the shift state (1 Shift, 2 Ctrl).
   'A' gives 0x141; -1 means no key produces the character. */
RC_SIM_API SHORT WINAPI VkKeyScanA(CHAR ch);

/* ---- System metrics and DPI ------------------------------------------- */
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_SWAPBUTTON 23
/* This and the next three metrics describe the box around all monitors. Its origin is negative
   when a monitor lies left of or above the primary one, whose top left corner is at 0,0. */
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80

RC_SIM_API int WINAPI GetSystemMetrics(int nIndex);

/* These contexts are small negative numbers cast to a pointer type. They are compared by value and
   must not be dereferenced. */
#define DPI_AWARENESS_CONTEXT_UNAWARE ((DPI_AWARENESS_CONTEXT)(intptr_t)-1)
#define DPI_AWARENESS_CONTEXT_SYSTEM_AWARE ((DPI_AWARENESS_CONTEXT)(intptr_t)-2)
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE ((DPI_AWARENESS_CONTEXT)(intptr_t)-3)
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ((DPI_AWARENESS_CONTEXT)(intptr_t)-4)

RC_SIM_API BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);
RC_SIM_API BOOL WINAPI SetProcessDPIAware(void);

/* ---- Errors and messages ---------------------------------------------- */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
/* Makes lpSource a module handle. Combined with FORMAT_MESSAGE_FROM_SYSTEM, the module's table is
   searched first and the system table second. */
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

RC_SIM_API void WINAPI SetLastError(DWORD dwErrCode);
RC_SIM_API DWORD WINAPI GetLastError(void);
/* Returns the number of characters written without the terminating zero, or 0 on failure. nSize
   counts WCHARs, not bytes, and must leave room for the terminator. */
RC_SIM_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPWSTR lpBuffer, DWORD nSize, void* Arguments);
RC_SIM_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
RC_SIM_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

/* ---- Threads ------------------------------------------------------------ */
RC_SIM_API HANDLE WINAPI GetCurrentThread(void);
RC_SIM_API HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);
/* On success the caller owns the returned string and must release it with LocalFree. */
RC_SIM_API HRESULT WINAPI GetThreadDescription(HANDLE hThread, PWSTR* ppszThreadDescription);

#ifdef __cplusplus
}
#endif

/* Further areas, one header each. */
#include "win32_gdi.h"
#include "win32_hooks.h"
#include "win32_monitors.h"
#include "win32_timers.h"

#endif /* RC_STANDIN_WINDOWS_H */
