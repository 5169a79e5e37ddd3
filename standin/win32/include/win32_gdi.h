/* Simulated Win32 subset: GDI: device contexts, DIB sections, BitBlt. Included by windows.h. */
#ifndef RC_STANDIN_WIN32_GDI_H
#define RC_STANDIN_WIN32_GDI_H

#ifdef __cplusplus
extern "C" {
#endif

/* CreateDIBSection accepts only BI_RGB with DIB_RGB_COLORS, and BitBlt only SRCCOPY, with or
   without CAPTUREBLT; anything else fails and counts as a misuse. */
#define BI_RGB 0L
#define DIB_RGB_COLORS 0
#define SRCCOPY ((DWORD)0x00CC0020)
#define CAPTUREBLT ((DWORD)0x40000000)
#define LOGPIXELSX 88
#define LOGPIXELSY 90

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    /* Negative stores the top row first, positive the bottom row first; 0 and INT32_MIN are
       refused, the latter because it cannot be negated. */
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

RC_SIM_API HDC WINAPI GetDC(HWND hWnd);
RC_SIM_API int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
RC_SIM_API HDC WINAPI CreateCompatibleDC(HDC hdc);
/* *ppvBits points into memory the bitmap owns, so it dangles after DeleteObject; 1920 x -1080
   gives 8294400 zeroed bytes. */
RC_SIM_API HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                           DWORD offset);
/* Returns the previous selection; select it back before DeleteObject, which refuses a bitmap still
   in a DC. */
RC_SIM_API HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
RC_SIM_API BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
RC_SIM_API BOOL WINAPI DeleteObject(HGDIOBJ ho);
RC_SIM_API BOOL WINAPI DeleteDC(HDC hdc);
/* LOGPIXELSX and LOGPIXELSY only (the system DPI: the primary monitor's); 0
 * for any other index. */
RC_SIM_API int WINAPI GetDeviceCaps(HDC hdc, int index);

#ifdef __cplusplus
}
#endif

#endif /* RC_STANDIN_WIN32_GDI_H */
