// The end of a Windows session while test processes change adapters'
// configurations. A test process uses no window (at dozens of adapters started
// at once, loading the window system costs each more than its test), so Windows
// never asks it before the session ends: velquor-cli asks for all of them,
// through a hidden window of its own, and they share one small block of memory
// with it. Each test process has its own count there: a change is counted before
// its first write and uncounted once the original is back, and velquor-cli
// clears the count of a process that has ended (after putting back a change it
// left in flight). The session's end is agreed only while nothing is counted,
// and from the agreement on no change may begin until the session goes on. Both
// sides use full-barrier operations, so of a change that begins and an end that
// is agreed at the same moment at least one sees the other.
#pragma once

#include <windows.h>

#include <cstdint>

#include "console/cli_options.h"

enum : int { GUARD_SLOTS = CLI_MAX_ADAPTERS };

struct CliSessionGuard {
    volatile LONG ending;  // 1 from an agreed end until the session goes on
    volatile LONG changes[GUARD_SLOTS];  // changes in flight, by test process
};

// ---- The test process (slot: its own count) ----
// Counts a change about to begin: 1 when it may, 0 (nothing counted) while an
// agreed end stands.
int GuardEnterChange(CliSessionGuard *guard, int slot);
// Uncounts a change that has ended.
void GuardLeaveChange(CliSessionGuard *guard, int slot);
// Whether an agreed end stands.
int GuardSessionEnding(CliSessionGuard *guard);

// ---- velquor-cli ----
// For WM_QUERYENDSESSION: 1 when the end is agreed (no change in flight; none
// may begin from now on), 0 when it must be refused.
int GuardAgreeToEnd(CliSessionGuard *guard);
// For WM_ENDSESSION: the session goes on (changes may begin again) or ends
// whatever was answered (none may begin any more).
void GuardSessionEnds(CliSessionGuard *guard, int ends);
// Whether any change is in flight now.
int GuardChangesInFlight(CliSessionGuard *guard);
// Clears the count of a test process that has ended.
void GuardClearSlot(CliSessionGuard *guard, int slot);

// The shared block: created by velquor-cli (its handle inheritable, to be named
// in each test process's handle list), mapped by the test process from the
// handle value it was given. Null on failure.
CliSessionGuard *CreateSessionGuard(HANDLE *mapping);
CliSessionGuard *OpenSessionGuard(uint32_t handleValue);
