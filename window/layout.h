// The main window's fixed layout: five fonts, 25 controls and the watermark.
#pragma once

#include <windows.h>

#include <cstddef>

#include "core/app_state.h"

enum FontSlot { FONT_NONE = -1, FONT_NORMAL, FONT_BOLD, FONT_TITLE, FONT_WM_LARGE, FONT_WM_SMALL };

struct FontSpec {
    int height;
    int escapement;
    int weight;
};

struct ControlSpec {
    const wchar_t *className;
    const wchar_t *text;
    DWORD style;  // beyond WS_CHILD | WS_VISIBLE
    DWORD exStyle;
    int x, y, width, height;
    int id;
    FontSlot fonts[2];  // sent in turn, so the later one wins when both exist
    HWND AppState::*field;  // null for the eight plain labels
};

enum { CONTROL_COUNT = 25, FONT_COUNT = 5 };

extern const FontSpec fontTable[FONT_COUNT];
extern const ControlSpec controlTable[CONTROL_COUNT];
extern const wchar_t *const sizeItems[4];
extern const wchar_t *const patternItems[7];

// Creates the five fonts into AppState (a failed one stays null).
void CreateFonts();
// Creates the 25 controls, applies fonts, stores handles, fills the two fixed
// lists. Returns non-zero when every control and both watermark fonts exist.
int CreateControls(HWND window, HINSTANCE instance);
// Releases the fonts (window destruction); the fields keep their stale values.
void DeleteFonts();
// WM_PAINT: the two turned watermark lines.
void PaintWatermark(HWND window);
