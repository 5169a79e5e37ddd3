/* Simulated Win32 subset: winmm timer resolution, waitable timers, Sleep and the performance counter. Included by
 * windows.h. */
#ifndef RC_STANDIN_WIN32_TIMERS_H
#define RC_STANDIN_WIN32_TIMERS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef RC_STANDIN_LARGE_INTEGER
#define RC_STANDIN_LARGE_INTEGER
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
#endif

/* ---- winmm timer resolution ---------------------------------------------- */
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

/* Windows counts requests per period: each successful begin needs its own
 * end; an end without a begin, and a period of 0 or above the supported
 * maximum, give TIMERR_NOCANDO. */
RC_SIM_API MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
RC_SIM_API MMRESULT WINAPI timeEndPeriod(UINT uPeriod);

/* ---- Waitable timers and waits --------------------------------------------- */
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#define TIMER_ALL_ACCESS 0x001F0003
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF

typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);

RC_SIM_API HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName,
                                                DWORD dwFlags, DWORD dwDesiredAccess);
/* A negative due time is relative, in 100-ns units; a positive one is an
 * absolute FILETIME. */
RC_SIM_API BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                        PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                        BOOL fResume);
RC_SIM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
RC_SIM_API BOOL WINAPI CloseHandle(HANDLE hObject);
RC_SIM_API void WINAPI Sleep(DWORD dwMilliseconds);

/* ---- Performance counter ---------------------------------------------------- */
RC_SIM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
RC_SIM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_TIMERS_H */
