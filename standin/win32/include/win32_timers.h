/* Simulated Win32 subset: winmm timer resolution, waitable timers, Sleep and the performance counter. Included by windows.h. */
#ifndef RC_STANDIN_WIN32_TIMERS_H
#define RC_STANDIN_WIN32_TIMERS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_TIMERS_H */
