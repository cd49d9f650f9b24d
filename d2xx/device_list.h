// Device enumeration, the device list and the device information panel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d2xx/device_entry.h"

// UI thread.
void RefreshDeviceList();
void ShowDeviceInfo(int index);
void OnDeviceSelectionChanged();
// The selected list position when it names a listed adapter, else -1.
int SelectedDeviceIndex();

// Pure: texts built from one entry.
const wchar_t *ChipName(uint32_t type);
void BuildDeviceItemText(const DeviceEntry &entry, wchar_t *buf, size_t cap);   // cap 192
void BuildDeviceInfoText(const DeviceEntry &entry, wchar_t *buf, size_t cap);   // cap 512
