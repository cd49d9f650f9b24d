// Enumeration of the attached adapters into the device list, and the information
// panel of the selected one. UI thread only: devices and deviceCount change here
// alone, and never while a worker runs (Refresh and the list are disabled then).
#include <windows.h>

#include "app/app_state.h"
#include "app/shell.h"
#include "d2xx/device_list.h"

static const wchar_t kListRefreshedLine[] = L"FTDI device list refreshed.";
static const wchar_t kNoDeviceLine[] = L"No FTDI device found.";

static void SetInfoText(const wchar_t *text)
{
    if (appState.deviceInfoLabel)
        SetWindowTextW(appState.deviceInfoLabel, text);
}

// Asks the driver for the details of driverIndex into the next free entry. The
// entry is zeroed first, so texts the driver leaves short are still terminated.
static bool QueryDevice(uint32_t driverIndex, DeviceEntry *entry)
{
    ZeroMemory(entry, sizeof *entry);
    DWORD flags = 0, type = 0, id = 0, locId = 0;
    FT_HANDLE unused = nullptr;
    FT_STATUS status = appState.d2xx.FT_GetDeviceInfoDetail(
        driverIndex, &flags, &type, &id, &locId, entry->serial, entry->description, &unused);
    if (status != FT_OK)
        return false;
    entry->flags = flags;
    entry->type = type;
    entry->id = id;
    entry->locId = locId;
    // Entries are packed when an index fails, so each one keeps the index the
    // driver knows it by: that, not the list position, is what FT_Open gets.
    entry->driverIndex = driverIndex;
    return true;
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

    if (!appState.d2xxModule) {
        SetInfoText(DEVICE_INFO_NO_LIBRARY);
        return;
    }

    DWORD driverCount = 0;
    if (appState.d2xx.FT_CreateDeviceInfoList(&driverCount) != FT_OK) {
        SetInfoText(DEVICE_INFO_ENUM_FAILED);
        return;
    }

    uint32_t queryCount = DeviceQueryCount(driverCount);
    int32_t listed = 0;
    for (uint32_t i = 0; i < queryCount; i++) {
        DeviceEntry *entry = &appState.devices[listed];
        if (!QueryDevice(i, entry))
            continue;  // the zeroed slot is reused by the next index
        wchar_t item[DEVICE_ITEM_CAP];
        BuildDeviceItemText(*entry, item, DEVICE_ITEM_CAP);
        if (appState.deviceCombo)
            SendMessageW(appState.deviceCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        listed++;
        appState.deviceCount = listed;
    }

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
    // Any pick, even of the item already selected, clears the verdict: it was
    // about the adapter the technician had in mind before.
    appState.configVerdict = CONFIG_NOT_TESTED;
    ShowConfigVerdictLabel();
    ShowDeviceInfo(SelectedDeviceIndex());
}
