// The EEPROM configuration-write probe and the TEST CONFIG WRITE run.
#pragma once

#include <windows.h>

#include <cstdint>

#include "configtest/config_verdict.h"
#include "d2xx/d2xx_abi.h"

struct EepromImage {
    FT_PROGRAM_DATA data;
    char manufacturer[64];
    char manufacturerId[32];
    char description[128];
    char serialNumber[64];
};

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

// Worker thread: runs the probe on an open handle; logs every step.
ConfigVerdict RunConfigWriteProbe(FT_HANDLE handle, int32_t deviceIndex);
// Pure.
uint16_t ProbeMaxPowerValue(uint16_t start);
ConfigVerdict ClassifyConfigProbe(const ConfigProbeRecord &record);
// Pure: prefix followed by value in decimal, cut at cap - 1 units.
void FormatStatusLine(const wchar_t *prefix, uint64_t value, wchar_t *buf, size_t cap);
// Worker thread: sends FormatStatusLine's text (cap 160) as one log line.
void LogStatusLine(const wchar_t *prefix, uint64_t value);

// UI thread.
void StartConfigTest();
void OnConfigLabel();
void OnConfigDone();
// Worker thread entry.
DWORD WINAPI ConfigTestWorker(void *parameter);
