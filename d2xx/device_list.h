// The texts of the device list and the device information panel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device_entry.h"

// Buffer sizes of the built texts and of the converted driver texts, in UTF-16 units.
enum : size_t {
    DEVICE_ITEM_CAP = 192,
    DEVICE_INFO_CAP = 512,
    DEVICE_DESCRIPTION_UNITS = 96,
    DEVICE_SERIAL_UNITS = 64,
};

// The device information texts that do not describe an adapter.
inline constexpr wchar_t DEVICE_INFO_NO_LIBRARY[] =
    L"D2XX: ftd2xx.dll not found\r\nInstall the FTDI D2XX driver or place ftd2xx.dll next to this EXE.";
inline constexpr wchar_t DEVICE_INFO_ENUM_FAILED[] = L"D2XX: Device enumeration failed";
inline constexpr wchar_t DEVICE_INFO_NO_DEVICE[] = L"Device: No FTDI device selected\r\nD2XX: Ready";

// Pure: texts built from one entry, and the driver's count as the number of
// driver indices to query (never more than MAX_DEVICES).
const wchar_t *ChipName(uint32_t type);
void BuildDeviceItemText(const DeviceEntry &entry, wchar_t *buf, size_t cap);   // cap 192
void BuildDeviceInfoText(const DeviceEntry &entry, wchar_t *buf, size_t cap);   // cap 512
uint32_t DeviceQueryCount(uint32_t driverCount);
