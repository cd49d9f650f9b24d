// Creation of the main window's fonts and controls from one table, and the
// painting of the watermark. Geometry is in device pixels: the process is
// DPI-aware and scales nothing.
#include "window/layout.h"

#include "window/window_ids.h"
#include "core/platform.h"

const FontSpec fontTable[FONT_COUNT] = {
    {-17, 0, FW_NORMAL},  // fontNormal
    {-18, 0, FW_BOLD},    // fontBold
    {-28, 0, FW_BOLD},    // fontTitle
    {-54, -250, FW_BOLD}, // fontWatermarkLarge, turned 25 degrees clockwise
    {-25, -250, FW_BOLD}, // fontWatermarkSmall
};

static HFONT AppState::*const fontFields[FONT_COUNT] = {
    &AppState::fontNormal, &AppState::fontBold, &AppState::fontTitle,
    &AppState::fontWatermarkLarge, &AppState::fontWatermarkSmall,
};

#define N FONT_NONE
const ControlSpec controlTable[CONTROL_COUNT] = {
    {L"STATIC", L"VELQUOR", SS_CENTER, 0, 20, 16, 820, 40, 0, {FONT_NORMAL, FONT_TITLE}, nullptr},
    {L"STATIC", L"FTDI Device", 0, 0, 20, 70, 100, 24, 0, {FONT_NORMAL, N}, nullptr},
    {L"COMBOBOX", L"", WS_TABSTOP | CBS_HASSTRINGS | CBS_DROPDOWNLIST, 0, 120, 66, 560, 220,
     IDC_DEVICE_COMBO, {FONT_NORMAL, N}, &AppState::deviceCombo},
    {L"BUTTON", L"Refresh", WS_TABSTOP, 0, 690, 65, 150, 30, IDC_REFRESH, {FONT_NORMAL, N},
     &AppState::refreshButton},
    {L"STATIC", L"D2XX: initializing...", 0, 0, 20, 108, 400, 126, 0, {FONT_NORMAL, N},
     &AppState::deviceInfoLabel},
    {L"STATIC", L"SPEED TEST", 0, 0, 450, 108, 130, 26, 0, {FONT_NORMAL, FONT_BOLD}, nullptr},
    {L"BUTTON", L"TEST 1M", WS_TABSTOP, 0, 450, 140, 120, 34, IDC_TEST_1M, {FONT_NORMAL, N},
     &AppState::test1MButton},
    {L"BUTTON", L"TEST 2M", WS_TABSTOP, 0, 580, 140, 120, 34, IDC_TEST_2M, {FONT_NORMAL, N},
     &AppState::test2MButton},
    {L"BUTTON", L"TEST 3M", WS_TABSTOP, 0, 710, 140, 120, 34, IDC_TEST_3M, {FONT_NORMAL, N},
     &AppState::test3MButton},
    {L"BUTTON", L"AUTO TEST CONFIG + 1M + 2M + 3M", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 450, 182,
     380, 36, IDC_AUTO_TEST, {FONT_NORMAL, N}, &AppState::autoTestButton},
    {L"BUTTON", L"TEST CONFIG WRITE", WS_TABSTOP, 0, 450, 226, 230, 34, IDC_CONFIG_TEST,
     {FONT_NORMAL, N}, &AppState::configTestButton},
    {L"STATIC", L"NOT TESTED", WS_BORDER | SS_CENTER, 0, 690, 226, 140, 34, 0,
     {FONT_NORMAL, FONT_BOLD}, &AppState::configResultLabel},
    {L"STATIC", L"Test size / pattern", 0, 0, 20, 278, 160, 24, 0, {FONT_NORMAL, N}, nullptr},
    {L"COMBOBOX", L"", CBS_HASSTRINGS | CBS_DROPDOWNLIST, 0, 180, 275, 180, 180, IDC_SIZE_COMBO,
     {FONT_NORMAL, N}, &AppState::sizeCombo},
    {L"COMBOBOX", L"", CBS_HASSTRINGS | CBS_DROPDOWNLIST, 0, 370, 275, 260, 220,
     IDC_PATTERN_COMBO, {FONT_NORMAL, N}, &AppState::patternCombo},
    {L"STATIC", L"READY", WS_BORDER | SS_CENTER, 0, 650, 275, 180, 42, 0,
     {FONT_NORMAL, FONT_BOLD}, &AppState::statusLabel},
    {L"STATIC", L"LIVE RESULTS", 0, 0, 20, 333, 140, 26, 0, {FONT_NORMAL, FONT_BOLD}, nullptr},
    {L"STATIC",
     L"Baud: -\r\nPattern: -\r\nTX Bytes: 0\r\nRX Bytes: 0\r\nMismatch: 0\r\nTimeouts: 0",
     WS_BORDER, 0, 20, 365, 400, 225, 0, {FONT_NORMAL, N}, &AppState::liveResultsLabel},
    {L"STATIC", L"RTS# CONTROL", 0, 0, 450, 333, 150, 26, 0, {FONT_NORMAL, FONT_BOLD}, nullptr},
    {L"BUTTON", L"RTS# ASSERT (LOW)", 0, 0, 450, 365, 180, 34, IDC_RTS_ASSERT, {FONT_NORMAL, N},
     &AppState::rtsAssertButton},
    {L"BUTTON", L"RTS# DEASSERT (HIGH)", 0, 0, 640, 365, 190, 34, IDC_RTS_DEASSERT,
     {FONT_NORMAL, N}, &AppState::rtsDeassertButton},
    {L"BUTTON", L"RTS# TOGGLE TEST", 0, 0, 450, 408, 380, 34, IDC_RTS_TOGGLE, {FONT_NORMAL, N},
     &AppState::rtsToggleButton},
    {L"STATIC", L"Toggle: 500 ms, 10 cycles. Remove any series capacitor from RTS#.", 0, 0, 450,
     455, 380, 50, 0, {FONT_NORMAL, N}, nullptr},
    {L"STATIC", L"LOG", 0, 0, 20, 610, 80, 24, 0, {FONT_NORMAL, FONT_BOLD}, nullptr},
    {L"EDIT", L"", WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
     WS_EX_CLIENTEDGE, 20, 637, 810, 180, IDC_LOG, {FONT_NORMAL, N}, &AppState::logEdit},
};
#undef N

const wchar_t *const sizeItems[4] = {L"64 KiB", L"256 KiB", L"1 MiB", L"4 MiB"};
const wchar_t *const patternItems[7] = {
    L"0x55", L"0xAA", L"0x00", L"0xFF", L"Increment 00..FF", L"Pseudo-random", L"All Patterns",
};

// Rows after which the fixed lists are filled, and their initial selections.
enum { ROW_SIZE_COMBO = 13, ROW_PATTERN_COMBO = 14, SIZE_DEFAULT = 1, PATTERN_DEFAULT = 6 };

void CreateFonts()
{
    for (int i = 0; i < FONT_COUNT; i++)
        appState.*fontFields[i] =
            PlatformCreateFont(fontTable[i].height, fontTable[i].escapement, fontTable[i].weight);
}

static void FillList(HWND list, const wchar_t *const *items, int count, int selected)
{
    // Sent even when the list is missing: they then do nothing, and the creation
    // check refuses the window.
    for (int i = 0; i < count; i++)
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(items[i]));
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

int CreateControls(HWND window, HINSTANCE instance)
{
    int allCreated = 1;
    for (int row = 0; row < CONTROL_COUNT; row++) {
        const ControlSpec &c = controlTable[row];
        HWND control = PlatformCreateControl(c.exStyle, c.className, c.text,
                                             WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.width,
                                             c.height, window, static_cast<UINT_PTR>(c.id),
                                             instance);
        for (FontSlot slot : c.fonts) {
            if (slot == FONT_NONE)
                continue;
            HFONT font = appState.*fontFields[slot];
            if (control && font)
                SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
        }
        if (c.field)
            appState.*c.field = control;
        if (row == ROW_SIZE_COMBO)
            FillList(control, sizeItems, 4, SIZE_DEFAULT);
        if (row == ROW_PATTERN_COMBO)
            FillList(control, patternItems, 7, PATTERN_DEFAULT);
        // An edit control keeps about 32K characters by default and silently
        // refuses every line after that, which would lose the record of a long
        // shift. 0 asks for the largest text a multiline edit can hold, on Windows
        // and under Wine alike.
        if (control && c.id == IDC_LOG)
            SendMessageW(control, EM_SETLIMITTEXT, 0, 0);
        if (!control)
            allCreated = 0;
    }
    return allCreated && appState.fontWatermarkLarge && appState.fontWatermarkSmall;
}

void DeleteFonts()
{
    for (HFONT AppState::*field : fontFields) {
        if (appState.*field)
            DeleteObject(appState.*field);
    }
}

static void DrawWatermarkLine(HDC dc, HFONT font, int x, int y, const wchar_t *text)
{
    if (!font)
        return;
    HGDIOBJ previous = SelectObject(dc, font);
    TextOutW(dc, x, y, text, lstrlenW(text));
    if (previous)
        SelectObject(dc, previous);
}

void PaintWatermark(HWND window)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (!dc)
        return;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xE8, 0xE8, 0xE8));
    DrawWatermarkLine(dc, appState.fontWatermarkLarge, 235, 485, L"Orsavin");
    DrawWatermarkLine(dc, appState.fontWatermarkSmall, 315, 555, L"FB: Orsavin");
    EndPaint(window, &ps);
}
