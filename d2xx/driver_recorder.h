// Recording of the whole conversation with the driver library into a driver
// trace (docs/driver-trace.md): every slot of appState.d2xx is replaced by a
// wrapper that calls the driver, times the call and appends one line.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens path (created or truncated), writes the header and puts the wrappers in
// front of every entry point the binding found. Call it once, after LoadD2xx
// succeeded and before any worker runs. role is "enumeration" or "child";
// command the run's command with only the options that shape the conversation.
// False (and nothing replaced) when the file cannot be created or no driver is
// bound.
bool StartDriverRecording(const wchar_t *path, const char *role, const char *command);

// Puts the driver's own entry points back, writes every line still held and
// closes the file. Call it before UnloadD2xx or at the end of the process, once
// no driver call is under way. Does nothing when not recording.
void StopDriverRecording();

// ---- Pure parts, used by the wrappers ----

// The bytes written on one handle and not yet read back, oldest first, in a
// ring of fixed capacity: when it is full the oldest bytes are dropped, and a
// read of them is then simply recorded with its data.
struct EchoQueue {
    uint8_t *ring;
    size_t cap;
    size_t head;   // position of the oldest byte
    size_t count;  // bytes held
};

void EchoQueueInit(EchoQueue *q, uint8_t *storage, size_t cap);
void EchoQueueClear(EchoQueue *q);
void EchoQueuePush(EchoQueue *q, const void *bytes, size_t n);
// True when the n bytes equal the queue's oldest n bytes. Either way the
// queue's oldest min(n, count) bytes are taken out.
bool EchoQueueTake(EchoQueue *q, const void *bytes, size_t n);

// Handles as the trace names them: 1, 2, ... in the order FT_Open handed them
// out in the process; 0 for null or a handle never handed out. A closed handle
// keeps its number (a call made on it later still names it) until its entry is
// needed for a new one: the driver may hand the same value out again, or the
// table may be full, which forgets the closed handle that was opened first.
enum : int { TRACE_HANDLE_SLOTS = 64 };

struct TraceHandleSlot {
    void *handle;  // null: free
    uint32_t id;
    bool open;
};

struct TraceHandleTable {
    TraceHandleSlot slots[TRACE_HANDLE_SLOTS];
    uint32_t opened;  // handles handed out so far
};

// A handle FT_Open just handed out: its slot, or -1 when every slot holds an
// open handle (it is then named 0, yet counts as handed out) or it is null.
int TraceHandleOpened(TraceHandleTable *table, void *handle);
// The slot of a handle, or -1.
int TraceHandleSlotOf(const TraceHandleTable *table, void *handle);
uint32_t TraceHandleId(const TraceHandleTable *table, void *handle);
void TraceHandleClosed(TraceHandleTable *table, void *handle);

// path with a leading profile folder (compared without case, ending at a path
// separator or at the end) written as "%USERPROFILE%". False when out (cap
// units) is too small; out is then empty.
bool ReplaceProfilePrefix(const wchar_t *path, const wchar_t *profile, wchar_t *out, size_t cap);

// A header value: UTF-8 text with every byte outside 0x20..0x7E written \xHH, so
// a line stays one line of ASCII. Cut at a whole escape when cap is short.
void TraceHeaderValue(const char *text, char *out, size_t cap);
