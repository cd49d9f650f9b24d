// Control identifiers and the class name of the main window.
#pragma once

#include <windows.h>

#include "core/messages.h"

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

// The device list's selection change as one WM_COMMAND wParam value.
enum : DWORD { CMD_DEVICE_SELCHANGE = (CBN_SELCHANGE << 16) | IDC_DEVICE_COMBO };

#define VQ_CLASS_NAME L"Velquor_Class"
