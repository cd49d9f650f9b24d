// What the recorder's wrappers (recorder_wrappers.cpp) share with the recorder
// (driver_recorder.cpp): the driver's own entry points, the clock, the line of
// the call being recorded, and the handles and bytes in flight.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/driver_trace.h"
#include "core/d2xx_api.h"
#include "d2xx/trace_echo.h"

// The driver's own entry points while recording.
extern D2xxApi recorderReal;

// The performance counter now, for a call's start and end.
LONGLONG RecorderTicks();

// Before a call that may block for long (anything but a write, read or poll):
// every line recorded so far is handed to the file's thread to be written now,
// so a driver that hangs in an open or an EEPROM program leaves them on disk.
// The caller does not wait for the disk.
void RecorderHandOverBeforeCall();

// Takes the recorder's lock and starts the call's line; RecorderCloseLine
// appends it to the trace and releases the lock. In between, the helpers below
// may be used.
TraceLine *RecorderOpenLine(LONGLONG start, LONGLONG end, int entry);
void RecorderCloseLine();

// Under the lock: " h=<n>", the handle as the trace names it.
void RecorderAddHandle(TraceLine *t, FT_HANDLE h);
// Under the lock: a handle FT_Open just handed out, with an empty queue of
// bytes; its number.
uint32_t RecorderHandleOpened(FT_HANDLE h);
// Under the lock: after a successful close the handle's queue is given back.
void RecorderHandleClosed(FT_HANDLE h);
// Under the lock: the queue of bytes written on a handle and not yet read back,
// or null.
EchoQueue *RecorderEchoOf(FT_HANDLE h);

// A poll of the receive queue: held as one pending line, counted while the same
// answer repeats, written before any other line.
void RecorderPoll(LONGLONG start, LONGLONG end, FT_HANDLE h, FT_STATUS status, DWORD queued);

// Puts a wrapper in each slot of api the driver filled.
void WrapDriverEntryPoints(D2xxApi *api);
