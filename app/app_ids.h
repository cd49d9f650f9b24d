// Control identifiers, custom window messages and the timer id of the main window.
#pragma once

#include <windows.h>

enum {
    IDC_DEVICE_COMBO = 1001,
    IDC_REFRESH = 1002,
    IDC_TEST_1M = 1101,
    IDC_TEST_2M = 1102,
    IDC_TEST_3M = 1103,
    IDC_AUTO_TEST = 1104,
    IDC_CONFIG_TEST = 1105,
    IDC_SIZE_COMBO = 1201,
    IDC_PATTERN_COMBO = 1202,
    IDC_RTS_ASSERT = 1301,
    IDC_RTS_DEASSERT = 1302,
    IDC_RTS_TOGGLE = 1303,
    IDC_LOG = 1401,
};

// Worker notifications. Only WM_APP_LOG carries data (lParam: the text), which is
// why it is sent; the others announce values already stored in AppState.
enum : UINT {
    WM_APP_STATS = WM_APP + 1,
    WM_APP_SPEED_DONE = WM_APP + 2,
    WM_APP_LOG = WM_APP + 3,
    WM_APP_CONFIG_LABEL = WM_APP + 4,
    WM_APP_CONFIG_DONE = WM_APP + 5,
};

enum : UINT_PTR { RTS_TOGGLE_TIMER = 1 };
enum : UINT { RTS_TOGGLE_PERIOD_MS = 500 };

// The device list's selection change as one WM_COMMAND wParam value.
enum : DWORD { CMD_DEVICE_SELCHANGE = (CBN_SELCHANGE << 16) | IDC_DEVICE_COMBO };

#define VQ_APP_NAME L"Velquor"
#define VQ_CLASS_NAME L"Velquor_Class"
