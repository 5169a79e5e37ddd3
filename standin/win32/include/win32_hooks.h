/* Simulated Win32 subset: low-level hooks, the message loop and thread creation. Included by windows.h. */
#ifndef RC_STANDIN_WIN32_HOOKS_H
#define RC_STANDIN_WIN32_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_HOOKS_H */
