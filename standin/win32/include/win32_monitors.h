/* Simulated Win32 subset: display monitors, and loading a system library at run time (how the module reaches
 * shcore.dll's GetDpiForMonitor). Included by windows.h. */
#ifndef RC_STANDIN_WIN32_MONITORS_H
#define RC_STANDIN_WIN32_MONITORS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct HMONITOR__* HMONITOR;

#define CCHDEVICENAME 32
#define MONITORINFOF_PRIMARY 0x00000001

typedef struct tagMONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
} MONITORINFO, *LPMONITORINFO;

#ifdef __cplusplus
typedef struct tagMONITORINFOEXW : public tagMONITORINFO {
    WCHAR szDevice[CCHDEVICENAME];
} MONITORINFOEXW, *LPMONITORINFOEXW;
#else
typedef struct tagMONITORINFOEXW {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
    WCHAR szDevice[CCHDEVICENAME];
} MONITORINFOEXW, *LPMONITORINFOEXW;
#endif

typedef BOOL(CALLBACK* MONITORENUMPROC)(HMONITOR, HDC, LPRECT, LPARAM);

/* Only the desktop-wide enumeration: hdc must be NULL. A clipping rectangle
 * (virtual-desktop coordinates) limits it to the monitors it intersects. The
 * callback runs on the calling thread; returning FALSE stops the enumeration,
 * and EnumDisplayMonitors then returns FALSE too. */
RC_SIM_API BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData);
/* cbSize must be sizeof(MONITORINFO) or sizeof(MONITORINFOEXW). A handle
 * from before the layout changed fails with ERROR_INVALID_MONITOR_HANDLE. */
RC_SIM_API BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);

/* ---- Libraries loaded at run time ---------------------------------------- */
typedef LONG_PTR(WINAPI* FARPROC)(void);

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800

/* The simulated system has one library, shcore.dll, whose one entry point is
 * GetDpiForMonitor (MDT_EFFECTIVE_DPI only). Other names fail with
 * ERROR_MOD_NOT_FOUND, other entry points with ERROR_PROC_NOT_FOUND. */
RC_SIM_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
RC_SIM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
RC_SIM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_MONITORS_H */
