// GDI of the Linux stand-in (cairo, pango for text): brushes, pens, stock objects, shapes and
// text colours on a window's device context.
#pragma once

#include <platform/wintypes.h>
#include <windef.h>

#define _WINGDI_

#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))
#define CLR_INVALID 0xFFFFFFFF

#define TRANSPARENT 1
#define OPAQUE 2

#define PS_SOLID 0
#define PS_NULL 5
#define PS_INSIDEFRAME 6

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define SYSTEM_FONT 13
#define DEFAULT_GUI_FONT 17
#define DC_BRUSH 18
#define DC_PEN 19

EXTERN_C HBRUSH WINAPI CreateSolidBrush(COLORREF color);
EXTERN_C HPEN WINAPI CreatePen(int style, int width, COLORREF color);
EXTERN_C HGDIOBJ WINAPI GetStockObject(int index);
EXTERN_C HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object);
EXTERN_C BOOL WINAPI DeleteObject(HGDIOBJ object);
EXTERN_C BOOL WINAPI RoundRect(HDC dc, int left, int top, int right, int bottom, int width,
                               int height);
EXTERN_C BOOL WINAPI Rectangle(HDC dc, int left, int top, int right, int bottom);
EXTERN_C int WINAPI SetBkMode(HDC dc, int mode);
EXTERN_C COLORREF WINAPI SetBkColor(HDC dc, COLORREF color);
EXTERN_C COLORREF WINAPI SetTextColor(HDC dc, COLORREF color);
EXTERN_C COLORREF WINAPI GetPixel(HDC dc, int x, int y);
