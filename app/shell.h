// Services of the application shell used by every subsystem.
#pragma once

#include <windows.h>

#include <cstdint>

// UI thread only: the main window procedure and the process pieces around it.
LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
uint32_t RunMainWindow(HINSTANCE instance);
// The two steps of RunMainWindow before its loop (window tests call them directly).
ATOM RegisterMainWindowClass(HINSTANCE instance);
HWND CreateMainWindow(HINSTANCE instance);  // also stores mainWindow

// UI thread only: appends text and CR LF to the log pane. Null text, or no log
// pane, does nothing.
void AppendLog(const wchar_t *text);
// UI thread only: enables (non-zero) or disables the 12 test and selection controls.
void SetTestControlsEnabled(int enable);
// UI thread: the label text of the current configuration verdict, shown in the
// configuration result label when that label exists.
void ShowConfigVerdictLabel();

// ---- For worker threads ----
// Sends one log line synchronously; the text may live on the caller's stack.
void WorkerLog(const wchar_t *text);
// Posts a notification that must not be lost: a full queue is retried until the
// post succeeds or the window is gone.
void WorkerPostReliable(UINT message);
// Posts WM_APP_STATS unless one is already waiting to be handled.
void WorkerPostStats();
// True when the running speed test is to stop: a cancel, or the window closing.
int WorkerCancelSeen();

// Takes rtsHandle (leaving 0) and closes it, when one is open and FT_Close is bound.
// Safe from either thread: the handle is taken whole, so it is closed once.
void CloseRtsHandle();

// Shutdown: the probe holds this gate from its test write until the original
// configuration has been written back and read; the process takes it before it
// exits, so it can never end in between.
void EnterEepromChange();
void LeaveEepromChange();
// Called by the process entry after the message loop: waits for a worker still
// alive (bounded, unless it is putting an adapter's configuration back), then
// keeps the EEPROM gate closed so that no new change can begin before the exit.
void WaitForWorkerBeforeExit();
