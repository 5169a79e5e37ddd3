/* Simulated Win32 subset: GDI: device contexts, DIB sections, BitBlt. Included by windows.h. */
#ifndef RC_STANDIN_WIN32_GDI_H
#define RC_STANDIN_WIN32_GDI_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_GDI_H */
