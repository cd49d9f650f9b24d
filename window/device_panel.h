// The device list box and the device information panel of the main window.
#pragma once

// UI thread.
void RefreshDeviceList();
void ShowDeviceInfo(int index);
void OnDeviceSelectionChanged();
