// The pure rules of the configuration probe: probe value, verdict classification,
// status-line formatting and the texts shown for each verdict.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "configtest/config_test.h"

TEST(ProbeMaxPower, MovesTwoMilliampsAndStaysWithinTheLimit)
{
    struct Case { uint16_t start, probe; } cases[] = {
        {0, 2}, {90, 92}, {100, 102}, {497, 499}, {498, 500}, {499, 497}, {500, 498},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.probe, ProbeMaxPowerValue(c.start)) << "start " << c.start;
    }
    for (uint16_t start = 0; start <= 500; ++start) {
        uint16_t p = ProbeMaxPowerValue(start);
        EXPECT_LE(p, 500) << "start " << start;
        EXPECT_NE(start, p) << "start " << start;
    }
}

// A record of a clean writable run; each case below spoils one thing.
static ConfigProbeRecord WritableRecord()
{
    ConfigProbeRecord r = {};
    r.initialReadOk = 1;
    r.testWriteOk = 1;
    r.probeReadOk = 1;
    r.probeMaxPower = 92;
    r.probeReadbackMaxPower = 92;
    r.restoreWriteOk = 1;
    r.restoreReadOk = 1;
    r.originalMaxPower = 90;
    r.restoredMaxPower = 90;
    return r;
}

TEST(ClassifyConfigProbe, FirstMatchingRuleDecidesRestoreBeforeProbeReadback)
{
    struct Case {
        const char *name;
        void (*spoil)(ConfigProbeRecord &);
        ConfigVerdict verdict;
    } cases[] = {
        {"clean run", [](ConfigProbeRecord &) {}, CONFIG_WRITABLE},
        {"first read failed, all else set", [](ConfigProbeRecord &r) { r.initialReadOk = 0; },
         CONFIG_READ_FAILED},
        {"flag 2 is not 1", [](ConfigProbeRecord &r) { r.initialReadOk = 2; }, CONFIG_READ_FAILED},
        {"test write failed", [](ConfigProbeRecord &r) { r.testWriteOk = 0; }, CONFIG_FIXED_SUSPECT},
        {"test write failed beats restore failure",
         [](ConfigProbeRecord &r) { r.testWriteOk = 0; r.restoreWriteOk = 0; },
         CONFIG_FIXED_SUSPECT},
        {"restore write failed, probe read back right",
         [](ConfigProbeRecord &r) { r.restoreWriteOk = 0; }, CONFIG_RESTORE_FAILED},
        {"restore read failed", [](ConfigProbeRecord &r) { r.restoreReadOk = 0; },
         CONFIG_RESTORE_FAILED},
        {"restored value differs", [](ConfigProbeRecord &r) { r.restoredMaxPower = 92; },
         CONFIG_RESTORE_FAILED},
        {"restore failure beats failed probe read",
         [](ConfigProbeRecord &r) { r.restoreReadOk = 0; r.probeReadOk = 0; },
         CONFIG_RESTORE_FAILED},
        {"restore failure beats wrong probe value",
         [](ConfigProbeRecord &r) { r.restoredMaxPower = 0; r.probeReadbackMaxPower = 90; },
         CONFIG_RESTORE_FAILED},
        {"probe read failed after confirmed restore",
         [](ConfigProbeRecord &r) { r.probeReadOk = 0; r.probeReadbackMaxPower = 0; },
         CONFIG_VERIFY_FAILED},
        {"probe read failed even with matching stale value",
         [](ConfigProbeRecord &r) { r.probeReadOk = 0; }, CONFIG_VERIFY_FAILED},
        {"probe read back the start value",
         [](ConfigProbeRecord &r) { r.probeReadbackMaxPower = 90; }, CONFIG_FIXED_SUSPECT},
        {"probe read back something else",
         [](ConfigProbeRecord &r) { r.probeReadbackMaxPower = 500; }, CONFIG_FIXED_SUSPECT},
    };
    for (const Case &c : cases) {
        ConfigProbeRecord r = WritableRecord();
        c.spoil(r);
        EXPECT_EQ(c.verdict, ClassifyConfigProbe(r)) << c.name;
    }
}

TEST(FormatStatusLine, PrefixThenUnsignedDecimalCutAt159Units)
{
    struct Case { const wchar_t *prefix; uint64_t value; const wchar_t *text; } cases[] = {
        {L"CONFIG open D2XX status: ", 4, L"CONFIG open D2XX status: 4"},
        {L"CONFIG open D2XX status: ", 0, L"CONFIG open D2XX status: 0"},
        {L"CONFIG open D2XX status: ", 4294967295u, L"CONFIG open D2XX status: 4294967295"},
        {nullptr, 17, L"17"},
        {L"", 18446744073709551615ull, L"18446744073709551615"},
    };
    for (const Case &c : cases) {
        wchar_t buf[CONFIG_LOG_LINE_UNITS];
        wmemset(buf, L'#', CONFIG_LOG_LINE_UNITS);  // no leftover may show through
        FormatStatusLine(c.prefix, c.value, buf, CONFIG_LOG_LINE_UNITS);
        EXPECT_STREQ(c.text, buf);
    }

    // 150 units of prefix leave room for 9 of the 10 digits.
    std::wstring prefix(150, L'p');
    wchar_t buf[CONFIG_LOG_LINE_UNITS + 1];
    buf[CONFIG_LOG_LINE_UNITS] = L'!';  // a guard unit just past the capacity
    FormatStatusLine(prefix.c_str(), 4294967295u, buf, CONFIG_LOG_LINE_UNITS);
    EXPECT_EQ(prefix + L"429496729", std::wstring(buf));
    EXPECT_EQ(L'!', buf[CONFIG_LOG_LINE_UNITS]);

    // A prefix longer than the line: cut at 159, no digit fits.
    std::wstring longPrefix(300, L'q');
    FormatStatusLine(longPrefix.c_str(), 7, buf, CONFIG_LOG_LINE_UNITS);
    EXPECT_EQ(std::wstring(159, L'q'), std::wstring(buf));
    EXPECT_EQ(L'!', buf[CONFIG_LOG_LINE_UNITS]);
}

TEST(ConfigVerdictTexts, LabelClosingLineStatusAndResultLinePerVerdict)
{
    const wchar_t *inconclusiveResult =
        L"CONFIG RESULT: inconclusive/unsupported. See D2XX status in the log.";
    const wchar_t *inconclusiveClosing = L"CONFIG TEST: write/readback verification was inconclusive.";
    struct Case {
        uint32_t verdict;
        const wchar_t *label, *status, *resultLine, *closingLine;
    } cases[] = {
        {CONFIG_NOT_TESTED, L"NOT TESTED", L"CHECK CONFIG", inconclusiveResult, inconclusiveClosing},
        {CONFIG_WRITABLE, L"WRITABLE", L"CONFIG PASS",
         L"CONFIG RESULT: WRITABLE - original configuration restored.",
         L"CONFIG WRITE PASS: EEPROM/config changed, read back correctly, and original config was "
         L"restored."},
        {CONFIG_FIXED_SUSPECT, L"FIXED / SUSPECT", L"SUSPECT",
         L"CONFIG RESULT: CONFIG FIXED / SUSPECT CLONE.",
         L"CONFIG FIXED / SUSPECT CLONE: FT_EE_Program did not produce the requested config change."},
        {CONFIG_READ_FAILED, L"READ FAILED", L"CHECK CONFIG", inconclusiveResult, inconclusiveClosing},
        {CONFIG_VERIFY_FAILED, L"VERIFY FAILED", L"CHECK CONFIG", inconclusiveResult,
         inconclusiveClosing},
        {CONFIG_RESTORE_FAILED, L"RESTORE FAILED", L"RESTORE FAIL",
         L"CONFIG RESULT: RESTORE FAILED - check the device in FT_PROG before unplugging/reusing it.",
         L"RESTORE FAILED: original EEPROM/config could not be verified after the test write."},
        {CONFIG_UNSUPPORTED, L"UNSUPPORTED", L"CHECK CONFIG", inconclusiveResult, inconclusiveClosing},
        {7, L"NOT TESTED", L"CHECK CONFIG", inconclusiveResult, inconclusiveClosing},
        {0xFFFFFFFFu, L"NOT TESTED", L"CHECK CONFIG", inconclusiveResult, inconclusiveClosing},
    };
    for (const Case &c : cases) {
        ConfigResultTexts t = ConfigResultFor(c.verdict);
        EXPECT_STREQ(c.label, ConfigVerdictLabel(c.verdict)) << "verdict " << c.verdict;
        EXPECT_STREQ(c.status, t.status) << "verdict " << c.verdict;
        EXPECT_STREQ(c.resultLine, t.logLine) << "verdict " << c.verdict;
        EXPECT_STREQ(c.closingLine, ProbeClosingLine(c.verdict)) << "verdict " << c.verdict;
    }
}
