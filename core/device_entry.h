// One attached adapter as the driver described it.
#pragma once

#include <cstdint>

enum { MAX_DEVICES = 16 };
enum { DEVICE_SERIAL_BYTES = 32, DEVICE_DESCRIPTION_BYTES = 96 };

struct DeviceEntry {
    uint32_t flags;
    uint32_t type;
    uint32_t id;  // vendor id in the high 16 bits, product id in the low 16 bits
    uint32_t locId;
    char serial[DEVICE_SERIAL_BYTES];
    char description[DEVICE_DESCRIPTION_BYTES];
    // The driver's own index for this adapter. Entries are packed when a detail
    // query fails, so the list position is not always the index to open.
    uint32_t driverIndex;
};
