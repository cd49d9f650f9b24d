// The device list box, filled from an enumeration of the attached adapters, and
// the information panel of the selected one. UI thread only: devices and
// deviceCount change here alone, and never while a worker runs (Refresh and the
// list are disabled then).
#include <windows.h>

#include "core/app_state.h"
#include "core/worker_link.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_list.h"
#include "d2xx/device_match.h"
#include "window/device_panel.h"
#include "window/main_window.h"

static const wchar_t kListRefreshedLine[] = L"FTDI device list refreshed.";
static const wchar_t kNoDeviceLine[] = L"No FTDI device found.";
static const wchar_t kListChangedLine[] =
    L"The selected adapter is no longer attached as listed (unplugged, replugged or replaced): "
    L"nothing was started. The list was refreshed: check the selection and start again.";
static const wchar_t kTwinsUnstableLine[] =
    L"The selected adapter cannot be told apart from another one listed the same way (same "
    L"serial number and port), and the list has changed since it was picked: nothing was "
    L"started. Test them one at a time. The list was refreshed.";
static const wchar_t kInUseLine[] =
    L"The selected adapter is in use by another program: nothing was started. Close that "
    L"program, then press Refresh.";

static void SetInfoText(const wchar_t *text)
{
    if (appState.deviceInfoLabel)
        SetWindowTextW(appState.deviceInfoLabel, text);
}

void RefreshDeviceList()
{
    // The RTS# handle belongs to the old list; it is closed without driving the line.
    CloseRtsHandle();
    appState.configVerdict = CONFIG_NOT_TESTED;
    ShowConfigVerdictLabel();

    if (appState.deviceCombo)
        SendMessageW(appState.deviceCombo, CB_RESETCONTENT, 0, 0);
    appState.deviceCount = 0;

    int32_t listed = 0;
    EnumResult result = EnumerateDevices(appState.devices, &listed);
    if (result == ENUM_NO_LIBRARY) {
        SetInfoText(DEVICE_INFO_NO_LIBRARY);
        return;
    }
    if (result == ENUM_LIST_FAILED) {
        SetInfoText(DEVICE_INFO_ENUM_FAILED);
        return;
    }
    for (int32_t i = 0; i < listed; i++) {
        wchar_t item[DEVICE_ITEM_CAP];
        BuildDeviceItemText(appState.devices[i], item, DEVICE_ITEM_CAP);
        if (appState.deviceCombo)
            SendMessageW(appState.deviceCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    }
    appState.deviceCount = listed;

    if (listed > 0) {
        // CB_SETCURSEL raises no selection-change notification; show the details here.
        if (appState.deviceCombo)
            SendMessageW(appState.deviceCombo, CB_SETCURSEL, 0, 0);
        ShowDeviceInfo(0);
        AppendLog(kListRefreshedLine);
    } else {
        SetInfoText(DEVICE_INFO_NO_DEVICE);
        AppendLog(kNoDeviceLine);
    }
}

void ShowDeviceInfo(int index)
{
    if (index < 0 || index >= appState.deviceCount) {
        SetInfoText(DEVICE_INFO_NO_DEVICE);
        return;
    }
    wchar_t text[DEVICE_INFO_CAP];
    BuildDeviceInfoText(appState.devices[index], text, DEVICE_INFO_CAP);
    SetInfoText(text);
}

int SelectedDeviceIndex()
{
    if (!appState.deviceCombo)
        return -1;
    LRESULT selection = SendMessageW(appState.deviceCombo, CB_GETCURSEL, 0, 0);
    if (selection < 0 || selection >= appState.deviceCount)
        return -1;
    return static_cast<int>(selection);
}

void OnDeviceSelectionChanged()
{
    // The RTS# handle belongs to the adapter picked before: the next RTS#
    // command opens the one picked now. A toggle test under way finds no handle
    // and waits, as after a Refresh.
    CloseRtsHandle();
    // Any pick, even of the item already selected, clears the verdict: it was
    // about the adapter the technician had in mind before.
    appState.configVerdict = CONFIG_NOT_TESTED;
    ShowConfigVerdictLabel();
    ShowDeviceInfo(SelectedDeviceIndex());
}

int ConfirmPickedAdapter(int position)
{
    // Listed as held by another program: nothing the driver told identifies it,
    // and an open would only be refused.
    if (position >= 0 && position < appState.deviceCount && AdapterInUse(appState.devices[position])) {
        AppendLog(kInUseLine);
        return 0;
    }
    ListedMatch found = RelocateListedAdapter(position);
    if (found == LISTED_FOUND)
        return 1;
    AppendLog(found == LISTED_TWINS_UNSTABLE ? kTwinsUnstableLine : kListChangedLine);
    RefreshDeviceList();
    return 0;
}
