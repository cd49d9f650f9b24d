// A driver trace on its way to its file. The recorder hands each line over with
// TraceWriterAppend, which only copies it into memory under a short lock of the
// writer's own; a thread of the writer's own writes the lines out, a few times a
// second and as soon as a block of them is full or the recorder asks. No caller
// ever waits for the disk, and no lock a caller takes is held while the file is
// written: a trace folder that stalls (a slow stick, a share) slows the writing
// thread alone, never a test's driver calls, whose timing is their verdict.
#pragma once

#include <cstddef>

// Creates path (or truncates it) and starts the writing thread. False, with
// nothing left open or running, when either fails.
bool TraceWriterOpen(const wchar_t *path);

// Copies text (whole lines) to be written after everything handed over before.
// While more than TRACE_WAITING_BYTES wait for a stalled file, lines are left out
// until it has caught up, and a comment line then says how many. After a write
// has failed (a full disk, a lost volume) everything is left out: the recording
// stops, the test goes on.
void TraceWriterAppend(const char *text, size_t n);

// Asks the thread to write what is waiting now, without waiting for it.
void TraceWriterKick();

// Writes everything still waiting, stops the thread and closes the file. Waits
// for the disk, however slow: call it once nothing is being timed any more.
void TraceWriterClose();

enum : size_t { TRACE_WAITING_BYTES = 16u << 20 };
