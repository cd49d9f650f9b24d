// TEST CONFIG WRITE on its own: the launch on the UI thread, the worker that opens
// the adapter and runs the probe, and the two handlers that show the verdict.
// The worker talks to the window only through sent log lines and two posts.
#include "app/app_ids.h"
#include "app/app_state.h"
#include "app/platform.h"
#include "app/shell.h"
#include "configtest/config_test.h"
#include "d2xx/device_list.h"

static const wchar_t kNoDeviceText[] = L"No FTDI device selected.";
static const wchar_t kStartLine[] =
    L"CONFIG WRITE TEST started: backup -> temporary MaxPower change -> readback -> restore -> "
    L"verify.";
static const wchar_t kThreadFailedLine[] = L"Unable to create config-test worker thread.";
static const wchar_t kRestoreFailedBox[] =
    L"EEPROM CONFIG RESTORE FAILED.\r\nVerify the original configuration with FT_PROG before "
    L"using this adapter.";

static void SetLabels(const wchar_t *configLabel, const wchar_t *status)
{
    if (appState.configResultLabel)
        SetWindowTextW(appState.configResultLabel, configLabel);
    if (appState.statusLabel)
        SetWindowTextW(appState.statusLabel, status);
}

void StartConfigTest()
{
    if (appState.busy)
        return;
    int index = SelectedDeviceIndex();
    if (index < 0) {
        MessageBoxW(appState.mainWindow, kNoDeviceText, VQ_APP_NAME, MB_OK | MB_ICONERROR);
        return;
    }
    appState.configDeviceIndex = static_cast<uint32_t>(index);
    appState.configVerdict = CONFIG_NOT_TESTED;
    SetLabels(L"RUNNING", L"CONFIG TEST");
    AppendLog(kStartLine);
    SetTestControlsEnabled(0);
    appState.busy = 1;
    // An RTS# toggle test may still be ticking on this thread with rtsHandle;
    // closing it here, before the worker exists, means the two never race on it.
    CloseRtsHandle();
    HANDLE thread = PlatformCreateThread(ConfigTestWorker);
    appState.workerThread = thread;
    if (!thread) {
        appState.busy = 0;
        SetTestControlsEnabled(1);
        SetLabels(L"ERROR", L"FAIL");
        AppendLog(kThreadFailedLine);
    }
}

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
        LogStatusLine(L"CONFIG open D2XX status: ", s);
    }
    appState.configVerdict = verdict;
    appState.busy = 0;
    WorkerPostReliable(WM_APP_CONFIG_LABEL);
    WorkerPostReliable(WM_APP_CONFIG_DONE);
    return 0;
}

void OnConfigLabel()
{
    ShowConfigVerdictLabel();
}

void OnConfigDone()
{
    ShowConfigVerdictLabel();
    SetTestControlsEnabled(1);
    if (appState.workerThread) {
        CloseHandle(appState.workerThread);
        appState.workerThread = nullptr;
    }
    uint32_t verdict = appState.configVerdict;
    ConfigResultTexts texts = ConfigResultFor(verdict);
    if (appState.statusLabel)
        SetWindowTextW(appState.statusLabel, texts.status);
    AppendLog(texts.logLine);
    if (verdict == CONFIG_RESTORE_FAILED)
        MessageBoxW(appState.mainWindow, kRestoreFailedBox, VQ_APP_NAME, MB_OK | MB_ICONERROR);
}
