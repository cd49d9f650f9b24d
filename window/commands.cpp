// Routing of WM_COMMAND values to their handlers, the log pane and the locking of
// the test controls.
#include <windows.h>

#include <cstdint>

#include "core/app_state.h"
#include "rts/rts_control.h"
#include "window/config_view.h"
#include "window/device_panel.h"
#include "window/main_window.h"
#include "window/speed_view.h"
#include "window/window_ids.h"

static void OnTest1M() { StartSpeedTest(1000000, 0); }
static void OnTest2M() { StartSpeedTest(2000000, 0); }
static void OnTest3M() { StartSpeedTest(3000000, 0); }
static void OnAutoTest() { StartSpeedTest(0, 1); }
static void OnRtsAssert() { SetRtsLevel(1); }
static void OnRtsDeassert() { SetRtsLevel(0); }

struct CommandRow {
    uint32_t value;  // the low 32 bits of wParam: notification code << 16 | id
    void (*handler)();
};

static const CommandRow commandTable[] = {
    {IDC_REFRESH, RefreshDeviceList},
    {CMD_DEVICE_SELCHANGE, OnDeviceSelectionChanged},
    {IDC_TEST_1M, OnTest1M},
    {IDC_TEST_2M, OnTest2M},
    {IDC_TEST_3M, OnTest3M},
    {IDC_AUTO_TEST, OnAutoTest},
    {IDC_CONFIG_TEST, StartConfigTest},
    {IDC_RTS_ASSERT, OnRtsAssert},
    {IDC_RTS_DEASSERT, OnRtsDeassert},
    {IDC_RTS_TOGGLE, OnRtsToggleCommand},
};

void OnCommandValue(uint32_t value)
{
    for (const CommandRow &row : commandTable) {
        if (row.value == value) {
            row.handler();
            return;
        }
    }
}

void AppendLog(const wchar_t *text)
{
    if (!appState.logEdit || !text)
        return;
    // Insert at the end, not at the caret: a technician who clicked into the log
    // to copy a line must not have later lines land in the middle of it.
    int end = GetWindowTextLengthW(appState.logEdit);
    SendMessageW(appState.logEdit, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(appState.logEdit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
    SendMessageW(appState.logEdit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(L"\r\n"));
}

void SetTestControlsEnabled(int enable)
{
    HWND controls[] = {
        appState.test1MButton,  appState.test2MButton,    appState.test3MButton,
        appState.autoTestButton, appState.configTestButton, appState.deviceCombo,
        appState.sizeCombo,     appState.patternCombo,    appState.refreshButton,
        appState.rtsAssertButton, appState.rtsDeassertButton, appState.rtsToggleButton,
    };
    for (HWND control : controls)
        EnableWindow(control, enable);
}

void ShowConfigVerdictLabel()
{
    if (appState.configResultLabel)
        SetWindowTextW(appState.configResultLabel, ConfigVerdictLabel(appState.configVerdict));
}
