// Outcome of the EEPROM configuration-write probe.
#pragma once

#include <cstdint>

enum ConfigVerdict : uint32_t {
    CONFIG_NOT_TESTED = 0,
    CONFIG_WRITABLE = 1,
    CONFIG_FIXED_SUSPECT = 2,
    CONFIG_READ_FAILED = 3,
    CONFIG_VERIFY_FAILED = 4,
    CONFIG_RESTORE_FAILED = 5,
    CONFIG_UNSUPPORTED = 6,
};

// The configuration result label's text for a verdict ("NOT TESTED" for 0 and
// every value above 6).
const wchar_t *ConfigVerdictLabel(uint32_t verdict);
