// The main window: its procedure and the process pieces around it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/front_end.h"
#include "core/worker_link.h"

// UI thread only: the main window procedure and the process pieces around it.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
uint32_t RunMainWindow(HINSTANCE instance);
// The two steps of RunMainWindow before its loop (window tests call them directly).
ATOM RegisterMainWindowClass(HINSTANCE instance);
HWND CreateMainWindow(HINSTANCE instance);  // also stores mainWindow
