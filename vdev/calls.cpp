// What every entry point does around its own work: counting the call, finding
// the fault that applies to it, checking its handle and marking the thread
// inside it, and the small helpers they share.
#include "vdev/bench.h"

#include <cstring>

namespace {

volatile LONG g_calls[VDEV_ENTRY_COUNT];

bool FaultHits(const FaultSpec &f, int entry, long n)
{
    return f.entry == entry && (f.from ? static_cast<uint32_t>(n) >= f.call : static_cast<uint32_t>(n) == f.call);
}

}  // namespace

int CountCall(int entry)
{
    return static_cast<int>(InterlockedIncrement(&g_calls[entry]));
}

// Counts a call that reached adapter `pos` (declared position) among that
// adapter's calls of this entry point; the adapter's own fault lines count these.
long CountAdapterCall(int entry, int pos)
{
    return InterlockedIncrement(&g_bench->adapters[static_cast<size_t>(pos)].calls[entry]);
}

// The fault that applies to a call: the global lines by the process-wide count
// n of this entry point first, then (pos >= 0) the adapter's own lines by its
// count an. Null when none.
const FaultSpec *FaultFor(int entry, int n, int pos, long an)
{
    for (const FaultSpec &f : g_bench->scenario.faults)
        if (FaultHits(f, entry, n))
            return &f;
    if (pos < 0)
        return nullptr;
    for (const FaultSpec &f : g_bench->scenario.adapters[static_cast<size_t>(pos)].faults) {
        if (FaultHits(f, entry, an)) {
            TraceLine(Fmt("FAULT adapter=%d entry=%s call=%ld", pos, vdevEntryNames[entry], an));
            return &f;
        }
    }
    return nullptr;
}

// The count a FAULT_OVER call reports: `actual` plus the surplus, saturating.
DWORD OverCount(const FaultSpec &f, DWORD actual)
{
    uint64_t more = f.bytes ? f.bytes : 1;
    uint64_t v = static_cast<uint64_t>(actual) + more;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

const FaultSpec *StatusFault(int entry, int n, int pos, long an)
{
    const FaultSpec *f = FaultFor(entry, n, pos, an);
    return f && f->kind == FAULT_STATUS ? f : nullptr;
}

// A call on a handle: finds its slot and marks this thread inside it. Returns the
// slot index, or -1 (with a CONTRACT line) when the handle is unknown or closed.
LONG EnterHandle(int entry, FT_HANDLE handle)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    EnterCriticalSection(&g_lock);
    LONG slot = -1;
    if (v > HANDLE_BASE && v <= HANDLE_BASE + static_cast<uintptr_t>(g_slotCount) && g_slots[v - HANDLE_BASE - 1].open)
        slot = static_cast<LONG>(v - HANDLE_BASE - 1);
    LeaveCriticalSection(&g_lock);
    if (slot < 0) {
        Contract(std::string(vdevEntryNames[entry]) + " on unknown or closed handle " + HandleText(handle));
        return -1;
    }
    if (InterlockedIncrement(&g_slots[slot].inUse) > 1)
        Contract(std::string(vdevEntryNames[entry]) + " while another thread is inside handle " + HandleText(handle));
    return slot;
}

void LeaveHandle(LONG slot)
{
    if (slot >= 0)
        InterlockedDecrement(&g_slots[slot].inUse);
}

AdapterRuntime &AdapterOf(LONG slot)
{
    return g_bench->adapters[static_cast<size_t>(g_slots[slot].adapter)];
}

const AdapterPlan &PlanOf(LONG slot)
{
    return g_bench->scenario.adapters[static_cast<size_t>(g_slots[slot].adapter)];
}

void ResetLine(LineState *line)
{
    *line = LineState();
    line->delivery = g_bench->scenario.delivery;
}

// Copies text into a caller's buffer of `size` bytes, cut and NUL-terminated;
// writes nothing beyond the copied text and its NUL.
void CopyBounded(char *dst, size_t size, const std::string &text)
{
    if (size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}
