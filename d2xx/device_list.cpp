// Placeholder until device discovery lands: nothing is enumerated.
#include "d2xx/device_list.h"
#include "app/app_state.h"
#include <windows.h>

void RefreshDeviceList() {}
void ShowDeviceInfo(int) {}
void OnDeviceSelectionChanged() {}
int SelectedDeviceIndex() { return -1; }
const wchar_t *ChipName(uint32_t) { return L"FTDI device"; }
void BuildDeviceItemText(const DeviceEntry &, wchar_t *buf, size_t cap) { if (cap) buf[0] = 0; }
void BuildDeviceInfoText(const DeviceEntry &, wchar_t *buf, size_t cap) { if (cap) buf[0] = 0; }
