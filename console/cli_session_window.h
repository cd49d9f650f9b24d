// velquor-cli's hidden window that answers for its test processes when the
// Windows session is to end (console/cli_session_guard.h).
#pragma once

#include <windows.h>

#include "console/cli_session_guard.h"

// Starts the window on a thread of its own, answering from guard, and returns
// once it exists: 1, or 0 with the system's error code in *error.
int StartSessionWindow(CliSessionGuard *guard, DWORD *error);
