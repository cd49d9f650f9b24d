// The worker of TEST CONFIG WRITE: opens the adapter and runs the probe. It talks
// to its front end only through sent log lines and two posts.
#include "configtest/config_test.h"
#include "core/app_state.h"
#include "core/messages.h"
#include "core/worker_link.h"

DWORD WINAPI ConfigTestWorker(void *)
{
    // Normally already closed by the launch; a no-op then.
    CloseRtsHandle();

    uint32_t index = appState.configDeviceIndex;
    ConfigVerdict verdict = CONFIG_READ_FAILED;
    FT_HANDLE handle = nullptr;
    FT_STATUS s = FT_DEVICE_NOT_FOUND;
    // The launch only starts a worker for a listed adapter, and the list cannot
    // change while the test runs; an index outside it opens nothing.
    if (index < MAX_DEVICES && static_cast<int32_t>(index) < appState.deviceCount) {
        // The driver's own index, not the list position: the two differ once a
        // detail query has failed during enumeration.
        s = appState.d2xx.FT_Open(static_cast<int>(appState.devices[index].driverIndex), &handle);
    }
    if (s == FT_OK && handle) {
        verdict = RunConfigWriteProbe(handle, static_cast<int32_t>(index));
        appState.d2xx.FT_Close(handle);
    } else {
        appState.configFailStatus = static_cast<uint32_t>(s);
        LogStatusLine(L"CONFIG open D2XX status: ", s);
    }
    appState.configVerdict = verdict;
    appState.busy = 0;
    WorkerPostReliable(WM_APP_CONFIG_LABEL);
    WorkerPostReliable(WM_APP_CONFIG_DONE);
    return 0;
}
