// The modem control line the program drives: RTS#, set low by FT_SetRts and
// high by FT_ClrRts, each change written to the trace.
#include "vdev/bench.h"

static FT_STATUS DriveRts(int entry, FT_HANDLE handle, bool low)
{
    return HandleCall(entry, handle, "", [handle, low](LONG slot, std::string *) {
        AdapterRuntime &rt = AdapterOf(slot);
        if (rt.rtsLow != low) {
            rt.rtsLow = low;
            TraceLine("RTS " + HandleText(handle) + (low ? " LOW" : " HIGH"));
        }
        return static_cast<FT_STATUS>(FT_OK);
    });
}

extern "C" FT_STATUS WINAPI FT_SetRts(FT_HANDLE handle)
{
    return DriveRts(VDEV_FT_SetRts, handle, true);
}

extern "C" FT_STATUS WINAPI FT_ClrRts(FT_HANDLE handle)
{
    return DriveRts(VDEV_FT_ClrRts, handle, false);
}
