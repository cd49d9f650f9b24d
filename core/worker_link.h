// How a worker thread reaches the front end that started it, the shared RTS#
// handle, and the shutdown gate that keeps the process alive while an adapter's
// configuration is being put back. The destination is appState.mainWindow: the
// main window, or the console's message-only window.
#pragma once

#include <windows.h>

// ---- For worker threads ----
// Sends one log line synchronously; the text may live on the caller's stack.
void WorkerLog(const wchar_t *text);
// Sends a message whose lParam points at data on the caller's stack; like a log
// line, it is handled before this returns.
void WorkerSendData(UINT message, const void *data);
// Posts a notification that must not be lost: a full queue is retried until the
// post succeeds or the window is gone.
void WorkerPostReliable(UINT message);
// Posts WM_APP_STATS unless one is already waiting to be handled.
void WorkerPostStats();
// True when the running test is to stop: a cancel, or the front end closing.
int WorkerCancelSeen();

// Takes rtsHandle (leaving 0) and closes it, when one is open and FT_Close is bound.
// Safe from either thread: the handle is taken whole, so it is closed once.
void CloseRtsHandle();

// Shutdown: the probe holds this gate from its test write until the original
// configuration has been written back and read; the process takes it before it
// exits, so it can never end in between.
void EnterEepromChange();
void LeaveEepromChange();
// Called by the process entry after the front end has finished: waits for a
// worker still alive (bounded, unless it is putting an adapter's configuration
// back), then keeps the EEPROM gate closed so that no new change can begin
// before the exit.
void WaitForWorkerBeforeExit();
