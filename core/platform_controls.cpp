// The shipped control and font creation of platform.h: straight system calls,
// for the window program only.
#include "core/platform.h"

HWND PlatformCreateControl(DWORD exStyle, const wchar_t *className, const wchar_t *text, DWORD style,
                           int x, int y, int width, int height, HWND parent, UINT_PTR id,
                           HINSTANCE instance)
{
    return CreateWindowExW(exStyle, className, text, style, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(id), instance, nullptr);
}

HFONT PlatformCreateFont(int height, int escapement, int weight)
{
    return CreateFontW(height, 0, escapement, escapement, weight, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       0, L"Segoe UI");
}
