// The pure rules of the configuration probe: probe value, verdict classification,
// status-line formatting and the texts shown for each verdict.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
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
        {"restore read back another field", [](ConfigProbeRecord &r) { r.restoreDiffers = 1; },
         CONFIG_RESTORE_FAILED},
        {"failed test write that changed the adapter, restore confirmed",
         [](ConfigProbeRecord &r) { r.testWriteOk = 0; r.failedWriteRestored = 1; r.probeReadOk = 0; },
         CONFIG_VERIFY_FAILED},
        {"failed test write that changed the adapter, restore write failed",
         [](ConfigProbeRecord &r) { r.testWriteOk = 0; r.failedWriteRestored = 1; r.restoreWriteOk = 0; },
         CONFIG_RESTORE_FAILED},
        {"failed test write that changed the adapter, restore differs",
         [](ConfigProbeRecord &r) { r.testWriteOk = 0; r.failedWriteRestored = 1; r.restoreDiffers = 1; },
         CONFIG_RESTORE_FAILED},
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

namespace {

// An image as a driver fills it: every record byte set from its position, the
// request header and pointers as the probe sets them, four strings.
EepromImage SampleImage()
{
    EepromImage image;
    memset(&image, 0, sizeof(image));
    for (size_t i = 12; i < sizeof(FT_PROGRAM_DATA); ++i)
        image.record.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    image.record.data.Signature1 = 0;
    image.record.data.Signature2 = 0xFFFFFFFFu;
    image.record.data.Version = 2;
    image.record.data.Manufacturer = image.manufacturer;
    image.record.data.ManufacturerId = image.manufacturerId;
    image.record.data.Description = image.description;
    image.record.data.SerialNumber = image.serialNumber;
    strcpy(image.manufacturer, "FTDI");
    strcpy(image.manufacturerId, "FT");
    strcpy(image.description, "USB Serial");
    strcpy(image.serialNumber, "VQ000001");
    image.record.data.VendorId = 0x0403;
    image.record.data.ProductId = 0x6001;
    image.record.data.MaxPower = 90;
    return image;
}

std::wstring DifferenceLine(const EepromImage &before, const EepromImage &after)
{
    ConfigDifference d;
    if (!FirstConfigDifference(before, after, &d))
        return L"<none>";
    wchar_t line[640];
    FormatConfigDifference(L"CONFIG restore verify: ", d, line, 640);
    return line;
}

}  // namespace

TEST(ConfigDifference, NamesTheFirstDifferingFieldOrStringWithBothValues)
{
    struct Case {
        const char *name;
        void (*change)(EepromImage &);
        const wchar_t *line;
    } cases[] = {
        {"identical", [](EepromImage &) {}, L"<none>"},
        {"product id", [](EepromImage &i) { i.record.data.ProductId = 0x6002; },
         L"CONFIG restore verify: ProductId differs (0x6001 -> 0x6002)."},
        {"vendor id", [](EepromImage &i) { i.record.data.VendorId = 0x0000; },
         L"CONFIG restore verify: VendorId differs (0x0403 -> 0x0000)."},
        {"max power", [](EepromImage &i) { i.record.data.MaxPower = 92; },
         L"CONFIG restore verify: MaxPower differs (0x005A -> 0x005C)."},
        {"one-byte field", [](EepromImage &i) { i.record.data.InvertRXD ^= 1; },
         L"CONFIG restore verify: InvertRXD differs (0x79 -> 0x78)."},
        {"last field", [](EepromImage &i) { i.record.data.RIsD2XX = 0; },
         L"CONFIG restore verify: RIsD2XX differs (0xCD -> 0x00)."},
        {"the earlier of two fields", [](EepromImage &i) { i.record.data.Cbus4 = 0; i.record.data.PnP = 0; },
         L"CONFIG restore verify: PnP differs (0x6861 -> 0x0000)."},
        {"a field before any string", [](EepromImage &i) { i.record.data.Cbus0 = 1; strcpy(i.manufacturer, "X"); },
         L"CONFIG restore verify: Cbus0 differs (0xAA -> 0x01)."},
        {"generated serial", [](EepromImage &i) { strcpy(i.serialNumber, "VQG00001"); },
         L"CONFIG restore verify: SerialNumber differs (\"VQ000001\" -> \"VQG00001\")."},
        {"serial emptied", [](EepromImage &i) { i.serialNumber[0] = '\0'; },
         L"CONFIG restore verify: SerialNumber differs (\"VQ000001\" -> \"\")."},
        {"longer description", [](EepromImage &i) { strcpy(i.description, "USB Serial2"); },
         L"CONFIG restore verify: Description differs (\"USB Serial\" -> \"USB Serial2\")."},
        {"manufacturer id", [](EepromImage &i) { strcpy(i.manufacturerId, "FU"); },
         L"CONFIG restore verify: ManufacturerId differs (\"FT\" -> \"FU\")."},
        {"manufacturer before serial", [](EepromImage &i) { strcpy(i.manufacturer, "ACME"); strcpy(i.serialNumber, "X"); },
         L"CONFIG restore verify: Manufacturer differs (\"FTDI\" -> \"ACME\")."},
        // Not adapter data: the request header, the pointers, the padding byte and
        // anything past the NUL of a string.
        {"header and pointers", [](EepromImage &i) {
             i.record.data.Signature1 = 5; i.record.data.Version = 3; i.record.data.SerialNumber = nullptr; },
         L"<none>"},
        {"padding and storage past the record", [](EepromImage &i) { i.record.bytes[103] ^= 0xFF; i.record.bytes[200] = 1; },
         L"<none>"},
        {"bytes after a string's end", [](EepromImage &i) { i.serialNumber[20] = 'Z'; }, L"<none>"},
    };
    for (const Case &c : cases) {
        EepromImage before = SampleImage(), after = SampleImage();
        c.change(after);
        EXPECT_EQ(std::wstring(c.line), DifferenceLine(before, after)) << c.name;
    }
}

TEST(ConfigDifference, EveryAdapterByteOfTheRecordCountsAndNoOtherByteDoes)
{
    const EepromImage before = SampleImage();
    for (size_t i = 0; i < sizeof(FT_PROGRAM_DATA); ++i) {
        EepromImage after = SampleImage();
        after.record.bytes[i] ^= 0x01;
        bool adapterByte = (i >= offsetof(FT_PROGRAM_DATA, VendorId) && i < offsetof(FT_PROGRAM_DATA, Manufacturer)) ||
                           (i >= offsetof(FT_PROGRAM_DATA, MaxPower) && i <= offsetof(FT_PROGRAM_DATA, RIsD2XX));
        EXPECT_EQ(adapterByte ? 1 : 0, FirstConfigDifference(before, after, nullptr)) << "byte " << i;
    }
}

TEST(ConfigDifference, StringsFillingTheirWholeBufferAreComparedWithinIt)
{
    EepromImage before = SampleImage(), after = SampleImage();
    memset(before.description, 'D', CONFIG_STRING_BYTES);  // no NUL anywhere
    memset(after.description, 'D', CONFIG_STRING_BYTES);
    EXPECT_EQ(0, FirstConfigDifference(before, after, nullptr));
    after.description[CONFIG_STRING_BYTES - 1] = 'E';
    ConfigDifference d;
    ASSERT_EQ(1, FirstConfigDifference(before, after, &d));
    EXPECT_STREQ(L"Description", d.field);
    // The line quoting two 256-character strings is cut, terminated, within its cap.
    wchar_t line[160 + 1];
    line[160] = L'!';
    FormatConfigDifference(L"CONFIG restore verify: ", d, line, 160);
    EXPECT_EQ(159u, std::wstring(line).size());
    EXPECT_EQ(L'!', line[160]);
}

TEST(SerialMatchesListed, EqualWithinBothBuffersOrNothingListed)
{
    struct Case {
        const char *eeprom;
        const char *listed;
        size_t listedBytes;
        int match;
    } cases[] = {
        {"VQ000001", "VQ000001", 32, 1},
        {"VQ000001", "VQ000002", 32, 0},
        {"VQ00000", "VQ000001", 32, 0},
        {"VQ0000011", "VQ000001", 32, 0},
        {"vq000001", "VQ000001", 32, 0},
        {"", "VQ000001", 32, 0},
        {"VQ000001", "", 32, 1},   // nothing listed: nothing to check
        {"", "", 32, 1},
        // A listed serial filling its buffer without a NUL is compared as 8 bytes.
        {"VQ000001", "VQ000001XYZ", 8, 1},
        {"VQ00000", "VQ000001XYZ", 8, 0},
    };
    for (const Case &c : cases) {
        char eeprom[CONFIG_STRING_BYTES] = {};
        strcpy(eeprom, c.eeprom);
        EXPECT_EQ(c.match, SerialMatchesListed(eeprom, sizeof(eeprom), c.listed, c.listedBytes))
            << c.eeprom << " / " << c.listed;
    }
}
