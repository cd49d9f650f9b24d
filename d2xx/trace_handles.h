// Handles as a driver trace names them: 1, 2, ... in the order FT_Open handed
// them out in the process; 0 for null or a handle never handed out. A closed
// handle keeps its number (a call made on it later still names it) until its
// entry is needed for a new one: the driver may hand the same value out again,
// or the table may be full, which forgets the closed handle that was opened
// first.
#pragma once

#include <cstdint>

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
