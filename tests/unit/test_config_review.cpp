// The configuration review: which settings of a configuration read are named,
// the lines and signals that name them, and how they change a verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "configtest/config_review.h"
#include "configtest/config_test.h"
#include "speedtest/speed_results.h"

namespace {

// A configuration as a genuine FT232R leaves the factory: nothing to name.
FT_PROGRAM_DATA CleanRecord()
{
    FT_PROGRAM_DATA d;
    memset(&d, 0, sizeof d);
    d.VendorId = 0x0403;
    d.ProductId = 0x6001;
    d.MaxPower = 90;
    d.SerNumEnableR = 1;
    return d;
}

struct Found {
    std::vector<std::wstring> lines;
    std::vector<std::string> signals;
};

Found Everything(const ConfigReview &r)
{
    Found f;
    wchar_t line[400];
    char signal[96];
    for (int k = 0; FormatConfigFinding(r, k, line, 400, signal, sizeof signal); k++) {
        f.lines.push_back(line);
        f.signals.push_back(signal);
        EXPECT_LT(k, CONFIG_FINDING_KINDS);
        if (k >= CONFIG_FINDING_KINDS)
            break;
    }
    return f;
}

}  // namespace

TEST(ConfigReview, NamesEachSettingThatFailsInUse)
{
    struct Case {
        const char *name;
        void (*spoil)(FT_PROGRAM_DATA &);
        uint32_t listedId;
        uint32_t findings;
        std::vector<std::string> signals;
    } cases[] = {
        {"clean", [](FT_PROGRAM_DATA &) {}, 0x04036001, 0, {}},
        {"both data lines",
         [](FT_PROGRAM_DATA &d) { d.InvertTXD = 1; d.InvertRXD = 1; }, 0x04036001,
         CONFIG_FINDING_DATA_LINES_INVERTED, {"TXD and RXD inverted"}},
        {"TXD alone is another line", [](FT_PROGRAM_DATA &d) { d.InvertTXD = 1; }, 0x04036001,
         CONFIG_FINDING_LINE_INVERTED, {"TXD inverted"}},
        {"any non-zero value counts", [](FT_PROGRAM_DATA &d) { d.InvertRTS = 0x80; }, 0x04036001,
         CONFIG_FINDING_LINE_INVERTED, {"RTS inverted"}},
        {"data lines and two others",
         [](FT_PROGRAM_DATA &d) {
             d.InvertTXD = d.InvertRXD = 1;
             d.InvertDTR = d.InvertRI = 1;
         },
         0x04036001, CONFIG_FINDING_DATA_LINES_INVERTED | CONFIG_FINDING_LINE_INVERTED,
         {"TXD and RXD inverted", "DTR, RI inverted"}},
        {"every line",
         [](FT_PROGRAM_DATA &d) {
             d.InvertTXD = d.InvertRXD = d.InvertRTS = d.InvertCTS = 1;
             d.InvertDTR = d.InvertDSR = d.InvertDCD = d.InvertRI = 1;
         },
         0x04036001, CONFIG_FINDING_DATA_LINES_INVERTED | CONFIG_FINDING_LINE_INVERTED,
         {"TXD and RXD inverted", "RTS, CTS, DTR, DSR, DCD, RI inverted"}},
        {"serial number disabled", [](FT_PROGRAM_DATA &d) { d.SerNumEnableR = 0; }, 0x04036001,
         CONFIG_FINDING_SERIAL_DISABLED, {"serial number disabled"}},
        {"the other chips' serial flags do not count",
         [](FT_PROGRAM_DATA &d) { d.SerNumEnable = 0; d.SerNumEnable5 = 0; }, 0x04036001, 0, {}},
        {"PID differs", [](FT_PROGRAM_DATA &d) { d.ProductId = 0x6015; }, 0x04036001,
         CONFIG_FINDING_ID_DIFFERS, {"VID/PID 0403:6015 differs from the listing 0403:6001"}},
        {"VID differs", [](FT_PROGRAM_DATA &d) { d.VendorId = 0x1234; }, 0x04036001,
         CONFIG_FINDING_ID_DIFFERS, {"VID/PID 1234:6001 differs from the listing 0403:6001"}},
        {"no listing to compare with", [](FT_PROGRAM_DATA &d) { d.ProductId = 0x6015; }, 0, 0, {}},
        {"all four, in order",
         [](FT_PROGRAM_DATA &d) {
             d.InvertTXD = d.InvertRXD = d.InvertCTS = 1;
             d.SerNumEnableR = 0;
             d.ProductId = 0x6010;
         },
         0x04036001,
         CONFIG_FINDING_DATA_LINES_INVERTED | CONFIG_FINDING_LINE_INVERTED |
             CONFIG_FINDING_SERIAL_DISABLED | CONFIG_FINDING_ID_DIFFERS,
         {"TXD and RXD inverted", "CTS inverted", "serial number disabled",
          "VID/PID 0403:6010 differs from the listing 0403:6001"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FT_PROGRAM_DATA d = CleanRecord();
        c.spoil(d);
        ConfigReview r = ReviewConfiguration(d, c.listedId);
        EXPECT_EQ(c.findings, ConfigFindings(r));
        Found f = Everything(r);
        EXPECT_EQ(c.signals, f.signals);
        ASSERT_EQ(f.signals.size(), f.lines.size());
        for (const std::wstring &line : f.lines)
            EXPECT_EQ(0u, line.find(L"CONFIG CHECK: ")) << std::string(line.begin(), line.end());
        // Travelling between threads keeps every finding.
        ConfigReview back = UnpackConfigReview(PackConfigReview(r), c.listedId);
        EXPECT_EQ(c.findings, ConfigFindings(back));
        EXPECT_EQ(c.signals, Everything(back).signals);
    }
}

TEST(ConfigReview, LinesSayWhyTheSettingFailsInUse)
{
    FT_PROGRAM_DATA d = CleanRecord();
    d.InvertTXD = d.InvertRXD = 1;
    d.InvertRTS = 1;
    d.SerNumEnableR = 0;
    d.ProductId = 0x6015;
    Found f = Everything(ReviewConfiguration(d, 0x04036001));
    ASSERT_EQ(4u, f.lines.size());
    EXPECT_EQ(L"CONFIG CHECK: TXD and RXD are both inverted: the loopback cancels that out, but a "
              L"real device will not understand the adapter.",
              f.lines[0]);
    EXPECT_EQ(L"CONFIG CHECK: RTS inverted: a device on this line sees it the wrong way round.",
              f.lines[1]);
    EXPECT_EQ(L"CONFIG CHECK: serial number disabled: Windows gives the adapter a new COM port on "
              L"every USB port it is plugged into.",
              f.lines[2]);
    EXPECT_EQ(L"CONFIG CHECK: VID/PID 0403:6015 in the configuration differs from the listing "
              L"0403:6001: after the next plug-in the adapter comes back as another device.",
              f.lines[3]);

    d = CleanRecord();
    d.InvertDSR = d.InvertDCD = 1;
    f = Everything(ReviewConfiguration(d, 0x04036001));
    ASSERT_EQ(1u, f.lines.size());
    EXPECT_EQ(L"CONFIG CHECK: DSR, DCD inverted: a device on these lines sees them the wrong way "
              L"round.",
              f.lines[0]);

    // Small buffers are cut, never overflowed, and stay terminated.
    wchar_t shortLine[8];
    char shortSignal[6];
    ASSERT_EQ(1, FormatConfigFinding(ReviewConfiguration(d, 0), 0, shortLine, 8, shortSignal, 6));
    EXPECT_EQ(std::wstring(L"CONFIG "), shortLine);
    EXPECT_STREQ("DSR, ", shortSignal);
    // Nothing reviewed: nothing named, whatever the packed bits.
    ConfigReview none = UnpackConfigReview(0, 0x04036001);
    EXPECT_EQ(0u, ConfigFindings(none));
    EXPECT_EQ(0, FormatConfigFinding(none, 0, shortLine, 8, shortSignal, 6));
}

TEST(ConfigReview, OnlyBothDataLinesInvertedTurnAPassIntoCheckConfig)
{
    const uint32_t inverted = CONFIG_FINDING_DATA_LINES_INVERTED;
    const uint32_t others = CONFIG_FINDING_LINE_INVERTED | CONFIG_FINDING_SERIAL_DISABLED |
                            CONFIG_FINDING_ID_DIFFERS;
    struct Case {
        int autoMode;
        uint32_t passed;
        uint32_t config;
        uint32_t findings;
        const wchar_t *status;
    } cases[] = {
        {1, 1, CONFIG_WRITABLE, 0, L"PASS"},
        {1, 1, CONFIG_WRITABLE, inverted, L"CHECK CONFIG"},
        {1, 1, CONFIG_WRITABLE, others, L"PASS"},
        {1, 1, CONFIG_WRITABLE, inverted | others, L"CHECK CONFIG"},
        {1, 1, CONFIG_FIXED_SUSPECT, inverted, L"SUSPECT"},
        {1, 0, CONFIG_WRITABLE, inverted, L"FAIL"},
        {1, 0, CONFIG_RESTORE_FAILED, inverted, L"RESTORE FAIL"},
        {0, 1, CONFIG_NOT_TESTED, inverted, L"PASS"},  // a plain speed test reads no configuration
    };
    for (const Case &c : cases) {
        SpeedVerdict v = ReviewedSpeedVerdict(ChooseSpeedVerdict(c.autoMode, c.passed, 0, c.config),
                                              c.autoMode, c.findings);
        EXPECT_STREQ(c.status, v.status) << c.autoMode << " " << c.passed << " " << c.config << " "
                                         << c.findings;
        if (std::wstring(c.status) == L"CHECK CONFIG") {
            EXPECT_STREQ(kAutoCheckConfigLine, v.logLine);
            EXPECT_EQ(0, v.restoreFailedBox);
        }
    }

    struct ConfigCase {
        uint32_t verdict;
        uint32_t findings;
        const wchar_t *status;
    } configCases[] = {
        {CONFIG_WRITABLE, 0, L"CONFIG PASS"},
        {CONFIG_WRITABLE, inverted, L"CHECK CONFIG"},
        {CONFIG_WRITABLE, others, L"CONFIG PASS"},
        {CONFIG_FIXED_SUSPECT, inverted, L"SUSPECT"},
        {CONFIG_RESTORE_FAILED, inverted, L"RESTORE FAIL"},
    };
    for (const ConfigCase &c : configCases) {
        ConfigResultTexts t = ReviewedConfigResult(c.verdict, c.findings);
        EXPECT_STREQ(c.status, t.status) << c.verdict << " " << c.findings;
        if (c.verdict == CONFIG_WRITABLE && c.findings == inverted)
            EXPECT_STREQ(kConfigCheckConfigLine, t.logLine);
        else
            EXPECT_STREQ(ConfigResultFor(c.verdict).logLine, t.logLine);
    }
}
