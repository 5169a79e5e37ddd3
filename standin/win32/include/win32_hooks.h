/* Simulated Win32 subset: low-level hooks, the message loop and thread creation. Included by windows.h. */
#ifndef RC_STANDIN_WIN32_HOOKS_H
#define RC_STANDIN_WIN32_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Threads -------------------------------------------------------------- */
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* A thread handle is signalled when the thread ends (WaitForSingleObject);
 * closing it does not stop the thread. */
RC_SIM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                      DWORD* lpThreadId);
RC_SIM_API DWORD WINAPI GetCurrentThreadId(void);

/* ---- Messages ----------------------------------------------------------- */
#define WM_QUIT 0x0012
#define WM_USER 0x0400
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MOUSEWHEEL 0x020A
#define WM_XBUTTONDOWN 0x020B
#define WM_XBUTTONUP 0x020C
#define WM_MOUSEHWHEEL 0x020E

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

/* Returns 0 for WM_QUIT, -1 on failure, else a positive value. Low-level
 * hook procedures installed by the calling thread run inside this call. */
RC_SIM_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
RC_SIM_API BOOL WINAPI TranslateMessage(const MSG* lpMsg);
RC_SIM_API LRESULT WINAPI DispatchMessageA(const MSG* lpMsg);
RC_SIM_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
/* Not called by the module: the Windows checks use it to give a thread its
 * queue. Hook procedures of the calling thread run inside it too. */
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
RC_SIM_API BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

/* ---- Low-level mouse hooks ------------------------------------------------ */
#define WH_MOUSE_LL 14
#define HC_ACTION 0
#define LLMHF_INJECTED 0x00000001
#define ERROR_INVALID_HOOK_FILTER 1426L
#define ERROR_INVALID_FILTER_PROC 1427L
#define ERROR_INVALID_HOOK_HANDLE 1404L

typedef LRESULT(CALLBACK* HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

typedef struct tagMSLLHOOKSTRUCT {
    POINT pt;
    DWORD mouseData;
    DWORD flags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
} MSLLHOOKSTRUCT, *LPMSLLHOOKSTRUCT;

RC_SIM_API HHOOK WINAPI SetWindowsHookExA(int idHook, HOOKPROC lpfn, HINSTANCE hmod, DWORD dwThreadId);
RC_SIM_API LRESULT WINAPI CallNextHookEx(HHOOK hhk, int nCode, WPARAM wParam, LPARAM lParam);
RC_SIM_API BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk);

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_HOOKS_H */
