// The rescue runs on a thread of its own so that a driver that never answers
// cannot hold the run for ever.
#include "console/rescue.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "common/wtext.h"
#include "console/options.h"
#include "core/app_state.h"
#include "d2xx/device_enum.h"

enum : DWORD { OPEN_ATTEMPTS = 6, OPEN_PAUSE_MS = 500 };

struct RescueJob {
    DeviceEntry adapter;
    TwinLayout twins;
    EepromImage first;
    CliOriginalWords words;
    CliSessionGuard *guard;
    int guardSlot;
    std::atomic<int32_t> outcome;
    std::atomic<uint32_t> status;
};

static const wchar_t kRescueDiffers[] = L"CONFIG after the test process ended: ";
static const wchar_t kRescueRestoreLine[] =
    L"CONFIG the test process ended during a change: restoring the original.";

// The word probe's pair written back, even word first, and read: 1 when both
// read as the originals. Without the word entry points nothing was written.
static int PutBackWords(FT_HANDLE handle, const CliOriginalWords &words)
{
    const D2xxApi &d = appState.d2xx;
    if (!d.FT_ReadEE || !d.FT_WriteEE)
        return 1;
    FT_STATUS se = d.FT_WriteEE(handle, words.evenWord, words.words[0]);
    FT_STATUS so = d.FT_WriteEE(handle, words.evenWord + 1, words.words[1]);
    WORD got[2] = {0, 0};
    FT_STATUS re = d.FT_ReadEE(handle, words.evenWord, &got[0]);
    FT_STATUS ro = d.FT_ReadEE(handle, words.evenWord + 1, &got[1]);
    return se == FT_OK && so == FT_OK && re == FT_OK && ro == FT_OK && got[0] == words.words[0] &&
           got[1] == words.words[1];
}

static CliRescueOutcome Rescue(RescueJob *job)
{
    if (!appState.d2xx.FT_Open || !appState.d2xx.FT_EE_Read || !appState.d2xx.FT_EE_Program)
        return RESCUE_NO_DRIVER;
    // The rescue's own list: a rescue that outlives its time limit still runs
    // while the next one lists the adapters, and must never open from that list.
    DeviceEntry devices[CLI_MAX_ADAPTERS];
    bool matches[CLI_MAX_ADAPTERS];
    int32_t count = 0;
    uint32_t driverCount = 0;
    if (EnumerateDevicesUpTo(devices, CLI_MAX_ADAPTERS, &count, &driverCount, nullptr, nullptr) !=
        ENUM_OK)
        return RESCUE_NOT_FOUND;
    wchar_t wanted[DEVICE_SERIAL_BYTES + 1];
    ConvertDriverText(job->adapter.serial, DEVICE_SERIAL_BYTES, wanted, DEVICE_SERIAL_BYTES + 1);
    for (int32_t i = 0; i < count; i++) {
        wchar_t listed[DEVICE_SERIAL_BYTES + 1];
        ConvertDriverText(devices[i].serial, DEVICE_SERIAL_BYTES, listed, DEVICE_SERIAL_BYTES + 1);
        matches[i] = devices[i].locId == job->adapter.locId && wcscmp(listed, wanted) == 0 &&
                     !AdapterHidden(devices[i]);
    }
    // As the test process found it: by port and serial, a twin only at its own
    // driver index while the list keeps its layout.
    TwinLayout meant = job->twins;
    if (meant.count <= 1) {
        meant = TwinLayout{};
        meant.listed = count;
        meant.count = 1;
    }
    ListedMatch why = LISTED_GONE;
    int found = FindPickedAdapter(devices, count, matches, meant, job->adapter.driverIndex, &why);
    if (found < 0)
        return RESCUE_NOT_FOUND;
    // The adapter's handle in the ended process may take a moment to be let go.
    FT_HANDLE handle = nullptr;
    FT_STATUS s = FT_OK;
    for (DWORD attempt = 0; attempt < OPEN_ATTEMPTS; attempt++) {
        if (attempt)
            Sleep(OPEN_PAUSE_MS);
        handle = nullptr;
        s = appState.d2xx.FT_Open(static_cast<int>(devices[found].driverIndex), &handle);
        if (s == FT_OK && handle)
            break;
    }
    if (s != FT_OK || !handle) {
        job->status = s;
        return RESCUE_OPEN_FAILED;
    }
    if (job->words.have && !PutBackWords(handle, job->words)) {
        appState.d2xx.FT_Close(handle);
        return RESCUE_NOT_CONFIRMED;
    }
    ProgramRecord backup;
    BackupOfFirstRead(&job->first, &backup);
    ConfigProbeRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.initialReadOk = 1;
    rec.originalMaxPower = backup.data.MaxPower;
    RestoreUnlessOriginal(handle, job->first, backup, 0, kRescueDiffers, kRescueRestoreLine, &rec);
    appState.d2xx.FT_Close(handle);
    if (rec.restoreReadOk != 1 || rec.restoreDiffers)
        return RESCUE_NOT_CONFIRMED;
    // A word pair is always written back (a held word cannot be seen by a read).
    return rec.failedWriteRestored || job->words.have ? RESCUE_PUT_BACK : RESCUE_KEPT;
}

// The count is cleared here, by the thread that writes, and never by the wait
// that gave up on it: a write that comes back late is still a write.
static void ClearCount(const RescueJob *job)
{
    if (job->guard)
        GuardClearSlot(job->guard, job->guardSlot);
}

static DWORD WINAPI RescueThread(void *parameter)
{
    RescueJob *job = static_cast<RescueJob *>(parameter);
    job->outcome = Rescue(job);
    ClearCount(job);
    return 0;
}

CliRescueOutcome RescueOriginal(const DeviceEntry &adapter, const TwinLayout &twins,
                                const EepromImage &original, const CliOriginalWords &words,
                                DWORD limitMs, CliSessionGuard *guard, int guardSlot,
                                uint32_t *status)
{
    // One job per rescue, never reused: a thread that does not end in time may
    // still be inside the driver with its job. A run rescues each adapter at most
    // once.
    static RescueJob jobs[CLI_MAX_ADAPTERS];
    static int used;
    if (used >= CLI_MAX_ADAPTERS) {
        if (guard)
            GuardClearSlot(guard, guardSlot);
        return RESCUE_NOT_CONFIRMED;
    }
    RescueJob *job = &jobs[used++];
    job->adapter = adapter;
    job->twins = twins;
    memcpy(&job->first, &original, sizeof original);
    job->words = words;
    job->guard = guard;
    job->guardSlot = guardSlot;
    job->outcome = RESCUE_NO_ANSWER;
    job->status = 0;
    HANDLE thread = CreateThread(nullptr, 0, RescueThread, job, 0, nullptr);
    if (!thread) {
        ClearCount(job);
        return RESCUE_NOT_CONFIRMED;
    }
    if (WaitForSingleObject(thread, limitMs) != WAIT_OBJECT_0) {
        CloseHandle(thread);
        return RESCUE_NO_ANSWER;
    }
    CloseHandle(thread);
    CliRescueOutcome outcome = static_cast<CliRescueOutcome>(job->outcome.load());
    *status = job->status;
    return outcome;
}
