// Enumeration: FT_CreateDeviceInfoList and FT_GetDeviceInfoDetail over the
// adapters attached right now, with the scenario's relist rules applied after a
// list has answered.
#include "vdev/bench.h"

#include <cstring>

namespace {

// Applies the relist rules of list call n: the attached adapters change right
// after that call has answered, so the program's next detail or open meets the
// new list (an adapter replugged between its list and its open).
void ApplyRelists(int n)
{
    for (const RelistRule &r : g_bench->scenario.relists) {
        if (r.after != static_cast<uint32_t>(n))
            continue;
        std::string order;
        for (int pos : r.order)
            order += (order.empty() ? "" : ",") + std::to_string(pos);
        EnterCriticalSection(&g_lock);
        g_bench->attached.clear();
        for (int pos : r.order) {
            // An adapter unplugged right now comes back at this index when replugged.
            AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
            if (rt.unplugged) {
                rt.wasAttached = true;
                rt.unplugIndex = g_bench->attached.size();
            } else {
                g_bench->attached.push_back(pos);
            }
        }
        LeaveCriticalSection(&g_lock);
        TraceLine(Fmt("RELIST after=%d order=%s", n, order.empty() ? "none" : order.c_str()));
    }
}

FT_STATUS ListAnswer(DWORD *count, int n)
{
    const int entry = VDEV_FT_CreateDeviceInfoList;
    if (!count) {
        Contract("FT_CreateDeviceInfoList with a null count pointer");
        return Finish(entry, "", FT_INVALID_PARAMETER, "");
    }
    if (const FaultSpec *f = StatusFault(entry, n))
        return Finish(entry, "", f->status, "");
    if (g_bench->scenario.listStatus != 0)
        return Finish(entry, "", g_bench->scenario.listStatus, "");
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    DWORD attached = static_cast<DWORD>(g_bench->attached.size());
    LeaveCriticalSection(&g_lock);
    *count = g_bench->scenario.listCountSet ? g_bench->scenario.listCount : attached;
    return Finish(entry, "", FT_OK, Fmt("count=%lu", static_cast<unsigned long>(*count)));

}  // namespace

}

// The declared position of the adapter at list index `index` right now, or -1.
// Caller holds g_lock.
int AttachedAt(long long index)
{
    if (index < 0 || static_cast<unsigned long long>(index) >= g_bench->attached.size())
        return -1;
    return g_bench->attached[static_cast<size_t>(index)];
}

// ---- enumeration ----

extern "C" FT_STATUS WINAPI FT_CreateDeviceInfoList(DWORD *count)
{
    EnsureBench();
    int n = CountCall(VDEV_FT_CreateDeviceInfoList);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayList(count, &outputs);
        return Finish(VDEV_FT_CreateDeviceInfoList, "", status, outputs);
    }
    FT_STATUS status = ListAnswer(count, n);
    ApplyRelists(n);
    return status;
}

extern "C" FT_STATUS WINAPI FT_GetDeviceInfoDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id, DWORD *locId,
                                                   void *serialNumber, void *description, FT_HANDLE *handle)
{
    EnsureBench();
    const int entry = VDEV_FT_GetDeviceInfoDetail;
    int n = CountCall(entry);
    std::string args = Fmt("index=%lu", static_cast<unsigned long>(index));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayDetail(index, flags, type, id, locId, serialNumber, description, handle, &outputs);
        return Finish(entry, args, status, outputs);
    }
    if (!flags || !type || !id || !locId || !serialNumber || !description || !handle) {
        Contract("FT_GetDeviceInfoDetail with a null out pointer");
        return Finish(entry, args, FT_INVALID_PARAMETER, "");
    }
    if (const FaultSpec *f = StatusFault(entry, n))
        return Finish(entry, args, f->status, "");
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    int pos = AttachedAt(index);
    LeaveCriticalSection(&g_lock);
    if (pos < 0)
        return Finish(entry, args, FT_DEVICE_NOT_FOUND, "");
    long an = CountAdapterCall(entry, pos);
    if (const FaultSpec *f = StatusFault(entry, n, pos, an))
        return Answered(entry, pos, an, Finish(entry, args, f->status, ""));
    const AdapterPlan &plan = g_bench->scenario.adapters[static_cast<size_t>(pos)];
    if (plan.detailFail)
        return Answered(entry, pos, an, Finish(entry, args, plan.detailFail, ""));
    EnterCriticalSection(&g_lock);
    const AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
    *flags = plan.flags | (rt.open || plan.busy || OpenElsewhere(pos) ? 1u : 0u);
    *type = plan.type;
    *id = plan.id;
    *locId = plan.locId;
    *handle = rt.open ? reinterpret_cast<FT_HANDLE>(rt.handle) : nullptr;
    LeaveCriticalSection(&g_lock);
    // The program's buffers are 32 and 96 bytes; a "fill" adapter uses every byte
    // and leaves no NUL, to prove the caller does not read past them.
    char *serial = static_cast<char *>(serialNumber);
    char *desc = static_cast<char *>(description);
    if (plan.busy) {
        // The driver tells nothing of an adapter another program holds but that
        // it is open: type, ids, location id and both texts are zero.
        *type = *id = *locId = 0;
        std::memset(serial, 0, 32);
        std::memset(desc, 0, 96);
    } else {
        if (plan.serialFill)
            std::memset(serial, 'S', 32);
        else
            CopyBounded(serial, 32, plan.serial);
        if (plan.descriptionFill)
            std::memset(desc, 'D', 96);
        else
            CopyBounded(desc, 96, plan.description);
    }
    return Answered(entry, pos, an,
                    Finish(entry, args, FT_OK,
                           Fmt("flags=0x%lx type=%lu id=0x%08lx loc=0x%lx serial=%s description=%s",
                               static_cast<unsigned long>(*flags), static_cast<unsigned long>(*type),
                               static_cast<unsigned long>(*id), static_cast<unsigned long>(*locId),
                               TraceText(serial, 32).c_str(), TraceText(desc, 96).c_str())));
}
