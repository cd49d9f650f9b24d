// The numbering of driver handles in a trace. Pure: no file, no driver call.
#include "d2xx/trace_handles.h"

int TraceHandleSlotOf(const TraceHandleTable *table, void *handle)
{
    for (int i = 0; handle && i < TRACE_HANDLE_SLOTS; i++) {
        if (table->slots[i].handle == handle)
            return i;
    }
    return -1;
}

uint32_t TraceHandleId(const TraceHandleTable *table, void *handle)
{
    int slot = TraceHandleSlotOf(table, handle);
    return slot >= 0 ? table->slots[slot].id : 0;
}

int TraceHandleOpened(TraceHandleTable *table, void *handle)
{
    if (!handle)
        return -1;
    uint32_t id = ++table->opened;
    // The same value again, else a free slot, else the closed handle opened first.
    int slot = TraceHandleSlotOf(table, handle);
    for (int i = 0; slot < 0 && i < TRACE_HANDLE_SLOTS; i++) {
        if (!table->slots[i].handle)
            slot = i;
    }
    if (slot < 0) {
        for (int k = 0; k < TRACE_HANDLE_SLOTS; k++) {
            const TraceHandleSlot &s = table->slots[k];
            if (!s.open && (slot < 0 || s.id < table->slots[slot].id))
                slot = k;
        }
    }
    if (slot < 0)
        return -1;
    table->slots[slot] = TraceHandleSlot{handle, id, true};
    return slot;
}

void TraceHandleClosed(TraceHandleTable *table, void *handle)
{
    int slot = TraceHandleSlotOf(table, handle);
    if (slot >= 0)
        table->slots[slot].open = false;
}
