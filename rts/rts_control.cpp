// RTS# control: assert, deassert and the timer-driven toggle test. Everything here
// runs on the UI thread on the one kept-open handle, rtsHandle. Workers never use
// that handle: the test launchers close it on the UI thread before a worker
// exists, so a toggle tick can only ever find it open or find it gone.
#include <windows.h>

#include "core/app_state.h"
#include "core/front_end.h"
#include "core/messages.h"
#include "core/worker_link.h"
#include "d2xx/device_list.h"
#include "rts/rts_control.h"

enum : int32_t { TOGGLE_TICKS = 20 };  // 10 cycles: assert and deassert alternately

static const wchar_t kUnableToOpenLine[] = L"RTS: unable to open FTDI device.";
static const wchar_t kCommandFailedLine[] = L"RTS command failed.";
static const wchar_t kAssertedLine[] = L"RTS# ASSERTED: physical RTS# expected LOW.";
static const wchar_t kDeassertedLine[] = L"RTS# DEASSERTED: physical RTS# expected HIGH.";
static const wchar_t kToggleStartedLine[] = L"RTS# toggle test started: 500 ms interval, 10 cycles.";
static const wchar_t kToggleFinishedLine[] = L"RTS# toggle test finished; final state DEASSERTED/HIGH.";
static const wchar_t kToggleStoppedLine[] =
    L"RTS# toggle test stopped: the adapter does not answer (unplugged?); RTS# level unknown. "
    L"Press Refresh.";

// rtsPair entry 0 asserts (FT_SetRts), entry 1 deasserts (FT_ClrRts).
static FT_STATUS CallRts(int entry, FT_HANDLE handle)
{
    return (appState.d2xx.*rtsPair[entry])(handle);
}

bool EnsureRtsHandle()
{
    if (appState.rtsHandle.load())
        return true;
    int position = SelectedDeviceIndex();
    if (position < 0 || !appState.d2xx.FT_Open)
        return false;
    if (!ConfirmPickedAdapter(position))
        return false;
    // Opened into a local and kept only when the driver both succeeded and gave a
    // handle: a failed open must not leave a stray value for later commands.
    // The entry's driver index, not its list position: the two differ once a
    // detail query has failed during enumeration.
    FT_HANDLE handle = nullptr;
    FT_STATUS status =
        appState.d2xx.FT_Open(static_cast<int>(appState.devices[position].driverIndex), &handle);
    if (status != FT_OK || !handle)
        return false;
    appState.rtsHandle = handle;
    return true;
}

void SetRtsLevel(int assert)
{
    if (appState.busy)
        return;
    if (!EnsureRtsHandle()) {
        AppendLog(kUnableToOpenLine);
        return;
    }
    if (CallRts(assert ? 0 : 1, appState.rtsHandle.load()) != FT_OK) {
        AppendLog(kCommandFailedLine);  // the handle stays open for the next command
        return;
    }
    AppendLog(assert ? kAssertedLine : kDeassertedLine);
}

void OnRtsToggleCommand()
{
    if (appState.busy)
        return;
    if (!EnsureRtsHandle())
        return;
    appState.toggleCount = 0;
    appState.togglePhase = 0;
    // Rearming the same timer id restarts a toggle test already under way.
    if (!SetTimer(appState.mainWindow, RTS_TOGGLE_TIMER, RTS_TOGGLE_PERIOD_MS, nullptr))
        return;  // no ticks will come: do not announce a test that cannot run
    AppendLog(kToggleStartedLine);
}

// One level change of the toggle test. A single refusal is tried once more at
// once: a glitch costs nothing, while an adapter that is gone (every call on its
// handle fails) refuses both and is recognised at its first tick.
static bool DriveTick(int entry, FT_HANDLE handle)
{
    return CallRts(entry, handle) == FT_OK || CallRts(entry, handle) == FT_OK;
}

// Ends the toggle test on an adapter that no longer answers: no more ticks, and
// the dead handle is dropped so that the next command opens the adapter afresh.
static void StopToggleOnDeadAdapter()
{
    KillTimer(appState.mainWindow, RTS_TOGGLE_TIMER);
    CloseRtsHandle();
    AppendLog(kCommandFailedLine);
    AppendLog(kToggleStoppedLine);
}

void OnRtsTimer(UINT_PTR timerId)
{
    // Without a handle (closed by Refresh or by a test launch) a tick is neither
    // driven nor counted; the test resumes once a command opens a handle again.
    FT_HANDLE handle = appState.rtsHandle.load();
    if (timerId != RTS_TOGGLE_TIMER || !handle)
        return;
    int phase = appState.togglePhase;
    appState.togglePhase = phase == 0 ? 1 : 0;
    if (!DriveTick(phase == 0 ? 0 : 1, handle)) {
        StopToggleOnDeadAdapter();
        return;
    }
    int32_t done = appState.toggleCount;
    appState.toggleCount = done + 1;
    if (done < TOGGLE_TICKS - 1)
        return;
    KillTimer(appState.mainWindow, RTS_TOGGLE_TIMER);
    // Leave the line deasserted whatever the last tick did.
    if (!DriveTick(1, handle)) {
        StopToggleOnDeadAdapter();
        return;
    }
    AppendLog(kToggleFinishedLine);
}
