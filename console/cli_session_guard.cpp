// The block velquor-cli shares with its test processes to hold off the end of
// a session while a configuration change is in flight (console/cli_session_guard.h).
#include "console/cli_session_guard.h"

#include <cstdint>

static int ValidSlot(int slot)
{
    return slot >= 0 && slot < GUARD_SLOTS;
}

int GuardEnterChange(CliSessionGuard *guard, int slot)
{
    if (!ValidSlot(slot))
        return 0;
    InterlockedIncrement(&guard->changes[slot]);
    if (InterlockedCompareExchange(&guard->ending, 0, 0) == 0)
        return 1;
    InterlockedDecrement(&guard->changes[slot]);
    return 0;
}

void GuardLeaveChange(CliSessionGuard *guard, int slot)
{
    if (ValidSlot(slot))
        InterlockedDecrement(&guard->changes[slot]);
}

int GuardSessionEnding(CliSessionGuard *guard)
{
    return InterlockedCompareExchange(&guard->ending, 0, 0) != 0;
}

int GuardAgreeToEnd(CliSessionGuard *guard)
{
    InterlockedExchange(&guard->ending, 1);
    if (!GuardChangesInFlight(guard))
        return 1;
    InterlockedExchange(&guard->ending, 0);
    return 0;
}

void GuardSessionEnds(CliSessionGuard *guard, int ends)
{
    InterlockedExchange(&guard->ending, ends ? 1 : 0);
}

int GuardChangesInFlight(CliSessionGuard *guard)
{
    for (int i = 0; i < GUARD_SLOTS; i++)
        if (InterlockedCompareExchange(&guard->changes[i], 0, 0) != 0)
            return 1;
    return 0;
}

void GuardClearSlot(CliSessionGuard *guard, int slot)
{
    if (ValidSlot(slot))
        InterlockedExchange(&guard->changes[slot], 0);
}

CliSessionGuard *CreateSessionGuard(HANDLE *mapping)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    *mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                  sizeof(CliSessionGuard), nullptr);
    if (!*mapping)
        return nullptr;
    void *view = MapViewOfFile(*mapping, FILE_MAP_WRITE, 0, 0, sizeof(CliSessionGuard));
    if (!view) {
        CloseHandle(*mapping);
        *mapping = nullptr;
    }
    return static_cast<CliSessionGuard *>(view);  // a new mapping reads as zeros
}

CliSessionGuard *OpenSessionGuard(uint32_t handleValue)
{
    if (handleValue == 0)
        return nullptr;
    HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handleValue));
    return static_cast<CliSessionGuard *>(
        MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(CliSessionGuard)));
}
