// The EEPROM configuration-write probe and the TEST CONFIG WRITE run.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/d2xx_abi.h"
#include "core/config_verdict.h"

// The buffer of one FT_EE_Read: the record and the four string buffers its
// pointers are aimed at.
struct EepromImage {
    FT_PROGRAM_DATA data;
    char manufacturer[64];
    char manufacturerId[32];
    char description[128];
    char serialNumber[64];
};

// The step results the verdict is judged from. A flag counts only when it is 1.
struct ConfigProbeRecord {
    uint8_t initialReadOk;
    uint8_t testWriteOk;
    uint8_t probeReadOk;
    uint16_t probeMaxPower;
    uint16_t probeReadbackMaxPower;
    uint8_t restoreWriteOk;
    uint8_t restoreReadOk;
    uint16_t originalMaxPower;
    uint16_t restoredMaxPower;
};

// The highest MaxPower (mA) the probe accepts from a read and ever writes.
enum : uint16_t { CONFIG_MAX_POWER_LIMIT = 500 };
// Capacity, in UTF-16 units, of one worker log line.
enum : size_t { CONFIG_LOG_LINE_UNITS = 160 };

// Worker thread: runs the probe on an open handle; logs every step. Once the test
// write has succeeded the original configuration is always written back before
// this returns.
ConfigVerdict RunConfigWriteProbe(FT_HANDLE handle, int32_t deviceIndex);

// ---- Pure ----
// The temporary MaxPower: 2 mA away from start, never above 500.
uint16_t ProbeMaxPowerValue(uint16_t start);
// Restore rules are judged before the probe read-back rules.
ConfigVerdict ClassifyConfigProbe(const ConfigProbeRecord &record);
// prefix (null: none) followed by value in decimal, cut at cap - 1 units.
void FormatStatusLine(const wchar_t *prefix, uint64_t value, wchar_t *buf, size_t cap);
// The probe's last log line for a verdict.
const wchar_t *ProbeClosingLine(uint32_t verdict);
// What the end of a stand-alone run shows: the status label and the result line.
struct ConfigResultTexts {
    const wchar_t *status;
    const wchar_t *logLine;
};
ConfigResultTexts ConfigResultFor(uint32_t verdict);

// The log line that opens TEST CONFIG WRITE.
extern const wchar_t kConfigTestStartLine[];

// Worker thread: sends FormatStatusLine's text (cap 160) as one log line.
void LogStatusLine(const wchar_t *prefix, uint64_t value);

// Worker thread entry.
DWORD WINAPI ConfigTestWorker(void *parameter);
