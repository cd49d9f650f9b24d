// The start of an adapter's test process.
#pragma once

#include <windows.h>

#include "console/options.h"
#include "console/parent_run.h"

// The child's command line for this slot into cmd (CMD_UNITS), and the log file
// its record names. False when it does not fit: the system takes no more.
bool BuildChildCommand(ChildSlot *slot, const CliOptions &o, const wchar_t *exe, wchar_t *cmd);
// The child started, with its reader: 0 when it could not be (GetLastError says why).
int StartChild(ChildSlot *slot, const CliOptions &o);
