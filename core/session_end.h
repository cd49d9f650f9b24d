// Holding off the end of a Windows session while an adapter's configuration is
// changed, for the window that hosts the worker: only a top-level window is
// asked before the session ends.
#pragma once

#include <windows.h>

// Registers the block reason exactly while an EEPROM change is in flight, so
// Windows names the reason for the wait; call it when a change begins or ends.
void UpdateShutdownBlock(HWND window);
// For WM_QUERYENDSESSION: 1 when the session's end must be refused (the adapter
// may hold the probe value).
int RefuseSessionEnd(HWND window);
// For WM_ENDSESSION: the session ends whatever was answered (a forced shutdown)
// and the process may be ended as soon as this returns, so a change in flight is
// waited out first.
void FinishChangeBeforeSessionEnd(HWND window, WPARAM ending);
// Withdraws a reason still registered, before the window goes.
void ClearShutdownBlock(HWND window);
