// The meanings of the driver's status values, as its documentation defines them,
// in words for the person who reads them.
#include "common/status_text.h"

const char *DriverStatusMeaning(uint32_t status)
{
    static const char *const kMeanings[] = {
        "no error",
        "invalid handle",
        "device not found",
        "in use or not opened",
        "input/output error, often unplugged",
        "insufficient resources",
        "invalid parameter",
        "invalid baud rate",
        "not opened for erase",
        "not opened for write",
        "failed to write the device",
        "EEPROM read failed",
        "EEPROM write failed",
        "EEPROM erase failed",
        "EEPROM not present",
        "EEPROM not programmed",
        "invalid arguments",
        "not supported",
        "other error",
        "device list not ready",
    };
    if (status < sizeof kMeanings / sizeof kMeanings[0])
        return kMeanings[status];
    return "unknown status";
}
