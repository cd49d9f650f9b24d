// The pure half of the configuration probe: the probe value, the verdict rules and
// every text the probe and the run show for a verdict. No window or driver call
// here, so tests reach each rule with plain values.
#include "common/wtext.h"
#include "configtest/config_test.h"

uint16_t ProbeMaxPowerValue(uint16_t start)
{
    // Move up where there is room, down at the top of the range: the probe value
    // always differs from the start and never exceeds the 500 mA limit.
    if (start < CONFIG_MAX_POWER_LIMIT - 1)
        return static_cast<uint16_t>(start + 2);
    return static_cast<uint16_t>(start - 2);
}

ConfigVerdict ClassifyConfigProbe(const ConfigProbeRecord &record)
{
    if (record.initialReadOk != 1)
        return CONFIG_READ_FAILED;
    if (record.testWriteOk != 1)
        return CONFIG_FIXED_SUSPECT;
    // An adapter whose starting configuration is not confirmed is reported as
    // such, whatever the probe read-back showed.
    if (record.restoreWriteOk != 1 || record.restoreReadOk != 1 ||
        record.restoredMaxPower != record.originalMaxPower)
        return CONFIG_RESTORE_FAILED;
    if (record.probeReadOk != 1)
        return CONFIG_VERIFY_FAILED;
    if (record.probeReadbackMaxPower == record.probeMaxPower)
        return CONFIG_WRITABLE;
    return CONFIG_FIXED_SUSPECT;
}

void FormatStatusLine(const wchar_t *prefix, uint64_t value, wchar_t *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    buf[0] = L'\0';
    TextAppend(buf, cap, prefix);
    TextAppendU64(buf, cap, value);
}

const wchar_t *ProbeClosingLine(uint32_t verdict)
{
    switch (verdict) {
    case CONFIG_WRITABLE:
        return L"CONFIG WRITE PASS: EEPROM/config changed, read back correctly, and original "
               L"config was restored.";
    case CONFIG_RESTORE_FAILED:
        return L"RESTORE FAILED: original EEPROM/config could not be verified after the test "
               L"write.";
    case CONFIG_FIXED_SUSPECT:
        return L"CONFIG FIXED / SUSPECT CLONE: FT_EE_Program did not produce the requested "
               L"config change.";
    default:
        return L"CONFIG TEST: write/readback verification was inconclusive.";
    }
}

ConfigResultTexts ConfigResultFor(uint32_t verdict)
{
    switch (verdict) {
    case CONFIG_RESTORE_FAILED:
        return {L"RESTORE FAIL",
                L"CONFIG RESULT: RESTORE FAILED - check the device in FT_PROG before "
                L"unplugging/reusing it."};
    case CONFIG_FIXED_SUSPECT:
        return {L"SUSPECT", L"CONFIG RESULT: CONFIG FIXED / SUSPECT CLONE."};
    case CONFIG_WRITABLE:
        return {L"CONFIG PASS", L"CONFIG RESULT: WRITABLE - original configuration restored."};
    default:
        return {L"CHECK CONFIG",
                L"CONFIG RESULT: inconclusive/unsupported. See D2XX status in the log."};
    }
}

const wchar_t kConfigTestStartLine[] =
    L"CONFIG WRITE TEST started: backup -> temporary MaxPower change -> readback -> restore -> "
    L"verify.";
