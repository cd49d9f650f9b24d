// Line I/O: FT_Write puts bytes on the simulated line and waits while they
// drain, FT_Read waits for what comes back, FT_GetQueueStatus reports what has
// arrived (the timing itself is vdev/line.cpp's).
#include "vdev/bench.h"

#include <algorithm>

namespace {

// Above this a read or write count is no longer a plausible single transfer
// (the program's USB transfer size is 64 KiB).
const DWORD PLAUSIBLE_TRANSFER = 65536;

}  // namespace

extern "C" FT_STATUS WINAPI FT_Write(FT_HANDLE handle, void *buffer, DWORD bytesToWrite, DWORD *bytesWritten)
{
    EnsureBench();
    const int entry = VDEV_FT_Write;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle) + Fmt(" count=%lu", static_cast<unsigned long>(bytesToWrite));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayWrite(handle, buffer, bytesToWrite, bytesWritten, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD accepted = 0;
    if (!bytesWritten || (!buffer && bytesToWrite > 0)) {
        Contract("FT_Write with a null buffer or out pointer");
        status = FT_INVALID_PARAMETER;
    } else {
        if (bytesToWrite > PLAUSIBLE_TRANSFER)
            Contract(Fmt("FT_Write count %lu larger than plausible", static_cast<unsigned long>(bytesToWrite)));
        const FaultSpec *f = FaultFor(entry, n, pos, an);
        if (f && f->kind == FAULT_STATUS) {
            status = f->status;
        } else {
            DWORD want = bytesToWrite;
            if (f && f->kind == FAULT_SHORT && want > 0) {
                DWORD cut = f->bytes ? f->bytes : want / 2;
                want = cut < want ? cut : want - 1;
            }
            EnterCriticalSection(&g_lock);
            AdapterRuntime &rt = AdapterOf(slot);
            double now = SimNow();
            double bt = ByteTimeMs(rt.line, g_instant);
            double drainedAt = now;
            if (bt > 0)
                drainedAt = std::max(now, std::max(now, rt.line.lineFreeAt) + want * bt - 128 * bt);
            double until = drainedAt;
            accepted = want;
            if (rt.line.writeTimeoutMs > 0 && !g_instant && drainedAt > now + rt.line.writeTimeoutMs) {
                until = now + rt.line.writeTimeoutMs;
                accepted = AcceptedBy(rt.line, want, now, until, g_instant);
            }
            TransmitBytes(&rt.line, PlanOf(slot), static_cast<const uint8_t *>(buffer), accepted, now, g_instant);
            LeaveCriticalSection(&g_lock);
            if (!g_instant)
                SleepUntilSim(until);
            if (SlotDead(slot)) {
                status = FT_IO_ERROR;  // unplugged while the bytes drained
                accepted = 0;
            } else {
                *bytesWritten = accepted;
                if (f && f->kind == FAULT_OVER)
                    *bytesWritten = accepted = OverCount(*f, bytesToWrite);
            }
        }
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("written=%lu", static_cast<unsigned long>(accepted))));
}

extern "C" FT_STATUS WINAPI FT_Read(FT_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned)
{
    EnsureBench();
    const int entry = VDEV_FT_Read;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle) + Fmt(" count=%lu", static_cast<unsigned long>(bytesToRead));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayRead(handle, buffer, bytesToRead, bytesReturned, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD got = 0;
    const FaultSpec *f = nullptr;
    if (!bytesReturned || (!buffer && bytesToRead > 0)) {
        Contract("FT_Read with a null buffer or out pointer");
        status = FT_INVALID_PARAMETER;
    } else if ((f = FaultFor(entry, n, pos, an)) != nullptr && f->kind == FAULT_STATUS) {
        status = f->status;
    } else {
        if (bytesToRead > PLAUSIBLE_TRANSFER)
            Contract(Fmt("FT_Read count %lu larger than plausible", static_cast<unsigned long>(bytesToRead)));
        EnterCriticalSection(&g_lock);
        AdapterRuntime &rt = AdapterOf(slot);
        double start = SimNow();
        ULONG timeout = rt.line.readTimeoutMs;
        double deadline = timeout == 0 ? -1 : start + timeout;
        bool cut = false;
        for (;;) {
            UpdatePlugs();
            if (g_slots[slot].dead) {
                cut = true;  // unplugged while waiting
                break;
            }
            double now = SimNow();
            DeliverPackets(&rt.line, now, g_instant);
            if (rt.line.rxQueue.size() >= bytesToRead || g_instant || (deadline >= 0 && now >= deadline))
                break;
            // Wait for the next packet, the deadline, or (with nothing in flight and
            // no deadline) a little while, in case another thread writes.
            double next = NextDelivery(rt.line, g_instant);
            double until = next >= 0 ? next : now + 10 * g_speed;
            if (deadline >= 0 && until > deadline)
                until = deadline;
            LeaveCriticalSection(&g_lock);
            SleepUntilSim(until);
            EnterCriticalSection(&g_lock);
        }
        if (!cut) {
            got = static_cast<DWORD>(rt.line.rxQueue.size() < bytesToRead ? rt.line.rxQueue.size() : bytesToRead);
            uint8_t *dst = static_cast<uint8_t *>(buffer);
            for (DWORD i = 0; i < got; i++) {
                dst[i] = rt.line.rxQueue.front();
                rt.line.rxQueue.pop_front();
            }
        }
        LeaveCriticalSection(&g_lock);
        if (cut) {
            status = FT_IO_ERROR;
        } else {
            *bytesReturned = got;
            // Only `got` bytes were stored; the claim goes beyond what was asked.
            if (f && f->kind == FAULT_OVER)
                *bytesReturned = got = OverCount(*f, bytesToRead);
        }
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("read=%lu", static_cast<unsigned long>(got))));
}

extern "C" FT_STATUS WINAPI FT_GetQueueStatus(FT_HANDLE handle, DWORD *bytesInQueue)
{
    EnsureBench();
    const int entry = VDEV_FT_GetQueueStatus;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayQueueStatus(handle, bytesInQueue, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD queued = 0;
    const FaultSpec *f = bytesInQueue ? FaultFor(entry, n, pos, an) : nullptr;
    if (!bytesInQueue) {
        Contract("FT_GetQueueStatus with a null out pointer");
        status = FT_INVALID_PARAMETER;
    } else if (f && f->kind == FAULT_STATUS) {
        status = f->status;
    } else {
        EnterCriticalSection(&g_lock);
        LineState &line = AdapterOf(slot).line;
        DeliverPackets(&line, SimNow(), g_instant);
        queued = static_cast<DWORD>(line.rxQueue.size());
        LeaveCriticalSection(&g_lock);
        if (f && f->kind == FAULT_OVER)
            queued = OverCount(*f, queued);
        *bytesInQueue = queued;
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("queued=%lu", static_cast<unsigned long>(queued))));
}
