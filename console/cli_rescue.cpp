// The rescue runs on a thread of its own so that a driver that never answers
// cannot hold the run for ever.
#include "console/cli_rescue.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "common/wtext.h"
#include "core/app_state.h"
#include "d2xx/device_enum.h"

enum : DWORD { OPEN_ATTEMPTS = 6, OPEN_PAUSE_MS = 500 };

struct RescueJob {
    DeviceEntry adapter;
    EepromImage first;
    std::atomic<int32_t> outcome;
    std::atomic<uint32_t> status;
};

static const wchar_t kRescueDiffers[] = L"CONFIG after the test process ended: ";
static const wchar_t kRescueRestoreLine[] =
    L"CONFIG the test process ended during a change: restoring the original.";

static CliRescueOutcome Rescue(RescueJob *job)
{
    if (!appState.d2xx.FT_Open || !appState.d2xx.FT_EE_Read || !appState.d2xx.FT_EE_Program)
        return RESCUE_NO_DRIVER;
    static DeviceEntry devices[MAX_DEVICES];
    int32_t count = 0;
    if (EnumerateDevices(devices, &count) != ENUM_OK)
        return RESCUE_NOT_FOUND;
    wchar_t wanted[DEVICE_SERIAL_BYTES + 1];
    ConvertDriverText(job->adapter.serial, DEVICE_SERIAL_BYTES, wanted, DEVICE_SERIAL_BYTES + 1);
    int found = -1;
    for (int32_t i = 0; i < count && found < 0; i++) {
        wchar_t listed[DEVICE_SERIAL_BYTES + 1];
        ConvertDriverText(devices[i].serial, DEVICE_SERIAL_BYTES, listed, DEVICE_SERIAL_BYTES + 1);
        if (devices[i].locId == job->adapter.locId && wcscmp(listed, wanted) == 0)
            found = i;
    }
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
    return rec.failedWriteRestored ? RESCUE_PUT_BACK : RESCUE_KEPT;
}

static DWORD WINAPI RescueThread(void *parameter)
{
    RescueJob *job = static_cast<RescueJob *>(parameter);
    job->outcome = Rescue(job);
    return 0;
}

CliRescueOutcome RescueOriginal(const DeviceEntry &adapter, const EepromImage &original,
                                DWORD limitMs, uint32_t *status)
{
    // One job per rescue, never reused: a thread that does not end in time may
    // still be inside the driver with its job. A run rescues each adapter at most
    // once.
    static RescueJob jobs[MAX_DEVICES];
    static int used;
    if (used >= MAX_DEVICES)
        return RESCUE_NOT_CONFIRMED;
    RescueJob *job = &jobs[used++];
    job->adapter = adapter;
    memcpy(&job->first, &original, sizeof original);
    job->outcome = RESCUE_NO_ANSWER;
    job->status = 0;
    HANDLE thread = CreateThread(nullptr, 0, RescueThread, job, 0, nullptr);
    if (!thread)
        return RESCUE_NOT_CONFIRMED;
    if (WaitForSingleObject(thread, limitMs) != WAIT_OBJECT_0) {
        CloseHandle(thread);
        return RESCUE_NO_ANSWER;
    }
    CloseHandle(thread);
    CliRescueOutcome outcome = static_cast<CliRescueOutcome>(job->outcome.load());
    *status = job->status;
    return outcome;
}
