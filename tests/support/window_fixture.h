// The real main window inside the test process. Each test starts from a zeroed
// state record, creates the window through the product's own registration and
// creation code (so WM_CREATE binds the driver library beside the test exe and
// enumerates), drives it with SendMessage and destroys it again.
#pragma once

#include <windows.h>

#include <string>

// Zeroes the state record as at process start (configDeviceIndex 0xFFFFFFFF).
void ResetAppState();
// Resets state, registers the class once and creates the window; null on refusal.
// The window is not shown unless `show`.
HWND CreateTestMainWindow(bool show = false);
// Sends WM_CLOSE (the product's close path) and flushes; the window is gone after.
void CloseTestMainWindow();
// DestroyWindow directly (skips WM_CLOSE's cancel-and-wait).
void DestroyTestMainWindow();
// Sends a WM_COMMAND with the given id and notification code, as a control would.
void SendCommand(int id, int code = 0);
std::wstring WindowText(HWND window);
std::wstring LogPaneText();
// How many of the 12 test and selection controls are enabled (12 idle, 0 while a
// test runs).
int EnabledTestControls();
