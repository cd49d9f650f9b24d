// The lock file shared by every process that loads the library with the same
// scenario: which adapter each process has open, and turns at the state file and
// the trace, as byte-range locks that the OS drops when a process dies.
#include "vdev/bench.h"

bool TryLockByte(ULONGLONG at, bool exclusive)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(g_lockFile, flags, 0, 1, 0, &ov) != FALSE;
}

void UnlockByte(ULONGLONG at)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    UnlockFileEx(g_lockFile, 0, 1, 0, &ov);
}

// Takes a byte that other processes hold only for a moment. A holder that dies
// releases it; one that keeps it for 10 s (stopped in a debugger) is given up
// on, and the caller goes ahead without it. Within this process the caller holds
// g_lock, so no other thread of ours competes (the locks are not reentrant).
bool WaitLockByte(ULONGLONG at)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD start = GetTickCount();
    for (int tries = 0;; tries++) {
        if (TryLockByte(at, true))
            return true;
        if (GetTickCount() - start > 10000) {
            Contract(Fmt("lock byte 0x%llx of the lock file not obtained in 10 s", static_cast<unsigned long long>(at)));
            return false;
        }
        Sleep(tries < 20 ? 0 : 1);
    }
}

// Claims declared adapter `pos` for this process; false when another process
// has it open. Caller holds g_lock.
bool ClaimAcrossProcesses(int pos)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return true;
    bool gate = WaitLockByte(GATE_BYTE);
    bool claimed = TryLockByte(static_cast<ULONGLONG>(pos), true);
    if (gate)
        UnlockByte(GATE_BYTE);
    return claimed;
}

void ReleaseAcrossProcesses(int pos)
{
    if (g_lockFile != INVALID_HANDLE_VALUE)
        UnlockByte(static_cast<ULONGLONG>(pos));
}

// Whether another process has declared adapter `pos` open (this process does
// not). Caller holds g_lock.
bool OpenElsewhere(int pos)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return false;
    bool gate = WaitLockByte(GATE_BYTE);
    bool free = TryLockByte(static_cast<ULONGLONG>(pos), false);
    if (free)
        UnlockByte(static_cast<ULONGLONG>(pos));
    if (gate)
        UnlockByte(GATE_BYTE);
    return !free;
}
