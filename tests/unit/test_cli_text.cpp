// The console companion's pure parts: the command line, the child's quoted
// command line, CSV and JSON records, the log file name and the exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "console/options.h"
#include "console/run_text.h"
#include "records/record.h"
#include "records/say.h"
#include "speedtest/patterns.h"
#include "tests/support/cli_line.h"
#include "tests/support/sample_record.h"

TEST(CliOptions, ValidLinesGiveTheirSettings)
{
    CliOptions o = ParseCliLine({L"test"});
    EXPECT_EQ(CLI_TEST, o.command);
    EXPECT_EQ(CLI_TEST_AUTO, o.test);
    EXPECT_EQ(262144u, o.size);
    EXPECT_EQ(PATTERN_ALL, o.pattern);
    EXPECT_EQ(0, o.jobs);

    o = ParseCliLine({L"test", L"--speed", L"3M", L"--size", L"4M", L"--pattern", L"inc", L"--serial", L"A1",
               L"--serial", L"B2", L"--jobs", L"4", L"--csv", L"r.csv", L"--json", L"r.jsonl",
               L"--log-dir", L"logs"});
    EXPECT_EQ(CLI_TEST, o.command) << o.error;
    EXPECT_EQ(CLI_TEST_SPEED, o.test);
    EXPECT_EQ(3000000u, o.baud);
    EXPECT_EQ(4194304u, o.size);
    EXPECT_EQ(PATTERN_INCREMENT, o.pattern);
    ASSERT_EQ(2, o.serialCount);
    EXPECT_STREQ(L"B2", o.serials[1]);
    EXPECT_EQ(4, o.jobs);
    EXPECT_STREQ(L"r.csv", o.csvPath);
    EXPECT_STREQ(L"logs", o.logDir);
    EXPECT_STREQ(L"3M", CliTestName(o));
    EXPECT_STREQ(L"inc", CliPatternName(o.pattern));

    EXPECT_EQ(CLI_LIST, ParseCliLine({L"list", L"--json"}).command);
    EXPECT_EQ(1, ParseCliLine({L"list", L"--json"}).json);
    EXPECT_EQ(CLI_HELP, ParseCliLine({L"--help"}).command);
    EXPECT_EQ(CLI_VERSION, ParseCliLine({L"--version"}).command);
    o = ParseCliLine({L"__child", L"--loc", L"0x1011", L"--serial", L"", L"--config"});
    EXPECT_EQ(CLI_CHILD, o.command) << o.error;
    EXPECT_EQ(0x1011u, o.childLoc);
    EXPECT_STREQ(L"", o.childSerial);
    EXPECT_EQ(CLI_TEST_CONFIG, o.test);
    EXPECT_EQ(0u, o.childGuard);  // none given: the child begins no change
    o = ParseCliLine({L"__child", L"--loc", L"1", L"--guard", L"0x000001A4:255"});
    EXPECT_EQ(CLI_CHILD, o.command) << o.error;
    EXPECT_EQ(0x1A4u, o.childGuard);
    EXPECT_EQ(255u, o.childGuardSlot);

    o = ParseCliLine({L"list", L"--driver-trace", L"C:\\velquor-trace", L"--json"});
    EXPECT_EQ(CLI_LIST, o.command) << o.error;
    EXPECT_EQ(1, o.json);
    EXPECT_STREQ(L"C:\\velquor-trace", o.traceDir);
    o = ParseCliLine({L"test", L"--driver-trace", L"t r", L"--size", L"64K"});
    EXPECT_EQ(CLI_TEST, o.command) << o.error;
    EXPECT_STREQ(L"t r", o.traceDir);
    EXPECT_EQ(65536u, o.size);
    o = ParseCliLine({L"__child", L"--loc", L"0x1011", L"--driver-trace", L"t\\A_0x1011.vqtrace"});
    EXPECT_EQ(CLI_CHILD, o.command) << o.error;
    EXPECT_STREQ(L"t\\A_0x1011.vqtrace", o.traceDir);
}

TEST(CliOptions, ValuesInAnyCaseInlineValuesAndHelpAnywhere)
{
    CliOptions o = ParseCliLine({L"test", L"--speed", L"3m", L"--size=64k", L"--pattern", L"aa",
                          L"--jobs=3", L"--csv=C:\\a=b.csv", L"--serial=x1"});
    ASSERT_EQ(CLI_TEST, o.command) << o.error;
    EXPECT_EQ(3000000u, o.baud);
    EXPECT_EQ(65536u, o.size);
    EXPECT_EQ(PATTERN_AA, o.pattern);
    EXPECT_EQ(3, o.jobs);
    EXPECT_STREQ(L"C:\\a=b.csv", o.csvPath);  // only the first '=' splits
    ASSERT_EQ(1, o.serialCount);
    EXPECT_STREQ(L"x1", CliSerial(o, 0));  // a serial keeps its case
    EXPECT_EQ(PATTERN_PSEUDO_RANDOM, ParseCliLine({L"test", L"--pattern", L"RANDOM"}).pattern);
    EXPECT_EQ(PATTERN_INCREMENT, ParseCliLine({L"test", L"--pattern=Inc"}).pattern);
    EXPECT_EQ(4194304u, ParseCliLine({L"test", L"--size", L"4m"}).size);
    EXPECT_STREQ(L"d", ParseCliLine({L"list", L"--driver-trace=d"}).traceDir);
    EXPECT_STREQ(L"s.txt", ParseCliLine({L"test", L"--serials-file=s.txt"}).serialsFile);
    for (const std::vector<const wchar_t *> &line :
         std::vector<std::vector<const wchar_t *>>{{L"--help"}, {L"-h"}, {L"/?"}, {L"test", L"-h"},
                                                   {L"list", L"--json", L"/?"},
                                                   {L"test", L"--size", L"3K", L"--help"},
                                                   {L"--help", L"test"}})
        EXPECT_EQ(CLI_HELP, ParseCliLine(line).command) << line.size();
    // The child's own line never turns into help.
    EXPECT_EQ(CLI_USAGE_ERROR, ParseCliLine({L"__child", L"--loc", L"1", L"-h"}).command);
    EXPECT_NE(std::wstring::npos, std::wstring(kCliUsageHint).find(L"--help"));
}

TEST(CliOptions, SerialsFileTextGivesOneSerialALineAndNamesWhatItRefuses)
{
    static CliOptions o;
    o = ParseCliLine({L"test", L"--serial", L"FIRST"});
    ASSERT_TRUE(AddSerialsText(&o, L"\xFEFF# lot 42\r\nA1\r\n\r\n  B 2  \r\n\t#late comment\nC3"));
    ASSERT_EQ(4, o.serialCount);
    EXPECT_EQ(1, o.namedSerialCount);  // only --serial must be attached
    EXPECT_STREQ(L"FIRST", CliSerial(o, 0));
    EXPECT_STREQ(L"A1", CliSerial(o, 1));
    EXPECT_STREQ(L"B 2", CliSerial(o, 2));
    EXPECT_STREQ(L"C3", CliSerial(o, 3));

    // A serial too long is named by its line.
    o = ParseCliLine({L"test"});
    std::wstring text = L"OK1\n\n" + std::wstring(64, L'S') + L"\n";
    EXPECT_FALSE(AddSerialsText(&o, text.c_str()));
    EXPECT_EQ(CLI_USAGE_ERROR, o.command);
    EXPECT_NE(std::wstring::npos, std::wstring(o.error).find(L"line 3")) << o.error;
    EXPECT_NE(std::wstring::npos, std::wstring(o.error).find(L"longer than 63")) << o.error;

    // Thousands are taken; past the limit, the limit is named, not the serial.
    o = ParseCliLine({L"test"});
    std::wstring lot;
    for (int i = 0; i < CLI_MAX_SERIALS; i++)
        lot += L"LOT" + std::to_wstring(i) + L"\r\n";
    ASSERT_TRUE(AddSerialsText(&o, lot.c_str())) << o.error;
    EXPECT_EQ(CLI_MAX_SERIALS, o.serialCount);
    EXPECT_STREQ(L"LOT9999", CliSerial(o, CLI_MAX_SERIALS - 1));
    EXPECT_FALSE(AddSerialsText(&o, L"ONE-MORE\n"));
    EXPECT_NE(std::wstring::npos,
              std::wstring(o.error).find(L"more than " + std::to_wstring(CLI_MAX_SERIALS) + L" serials"))
        << o.error;
}

TEST(CliOptions, TraceCommandKeepsOnlyWhatShapesTheConversation)
{
    struct Case {
        std::vector<const wchar_t *> args;
        const wchar_t *command;
    } cases[] = {
        {{L"test"}, L"test --auto --size 256K --pattern all"},
        {{L"test", L"--pattern", L"AA", L"--csv", L"C:\\r.csv", L"--size", L"64K", L"--auto",
          L"--driver-trace", L"C:\\t"},
         L"test --auto --size 64K --pattern AA"},
        {{L"test", L"--json", L"r.jsonl", L"--jobs", L"2", L"--speed", L"2M", L"--serial", L"B 2",
          L"--serial", L"A1", L"--log-dir", L"logs"},
         L"test --speed 2M --size 256K --pattern all --serial B 2 --serial A1 --jobs 2"},
        {{L"test", L"--config", L"--size", L"4M", L"--serial", L"X"}, L"test --config --serial X"},
        {{L"list", L"--json", L"--driver-trace", L"C:\\t"}, L"list"},
    };
    for (const Case &c : cases) {
        CliOptions o = ParseCliLine(c.args);
        ASSERT_NE(CLI_USAGE_ERROR, o.command) << o.error;
        std::vector<wchar_t> command(TraceCommandUnits(o));
        FormatTraceCommand(o, command.data(), command.size());
        EXPECT_STREQ(c.command, command.data());
    }
    // The longest: every serial at its longest still fits.
    static CliOptions full;
    full = ParseCliLine({L"test", L"--jobs", L"64"});
    std::wstring lot;
    for (int i = 0; i < CLI_MAX_SERIALS; i++)
        lot += std::wstring(CLI_SERIAL_UNITS - 1, L'S') + L"\n";
    ASSERT_TRUE(AddSerialsText(&full, lot.c_str())) << full.error;
    std::vector<wchar_t> command(TraceCommandUnits(full));
    FormatTraceCommand(full, command.data(), command.size());
    std::wstring text(command.data());
    EXPECT_EQ(L" --jobs 64", text.substr(text.size() - 10));
    EXPECT_STREQ(L"64K", CliSizeName(65536));
    EXPECT_STREQ(L"1M", CliSizeName(1048576));
}

TEST(CliOptions, EveryUnusableLineIsAUsageError)
{
    static const std::wstring kLongSerial(64, L'S');
    const std::vector<std::vector<const wchar_t *>> lines = {
        {},
        {L"qualify"},
        {L"test", L"--size", L"3K"},
        {L"test", L"--size"},
        {L"test", L"--speed", L"4M"},
        {L"test", L"--pattern", L"ab"},
        {L"test", L"--jobs", L"0"},
        {L"test", L"--jobs", L"x"},
        {L"test", L"--jobs", L"257"},
        {L"test", L"--auto=1"},
        {L"test", L"--size="},
        {L"test", L"--bogus=1"},
        {L"test", L"--serial", kLongSerial.c_str()},
        {L"list", L"--serials-file", L"s.txt"},
        {L"test", L"--serials-file", L""},
        {L"test", L"--auto", L"--config"},
        {L"test", L"--config", L"--speed", L"1M"},
        {L"test", L"--serial", L""},
        {L"test", L"--fast"},
        {L"test", L"--loc", L"0x1011"},  // a child's option
        {L"list", L"--csv", L"x"},
        {L"list", L"--driver-trace"},
        {L"list", L"--driver-trace", L""},
        {L"test", L"--driver-trace"},
        {L"test", L"--driver-trace", L""},
        {L"test", L"--trace-command", L"test"},  // a child's option
        {L"--version", L"test"},
        {L"__child"},  // no --loc
        // The session guard: a handle and a count that both exist.
        {L"__child", L"--loc", L"1", L"--guard", L"0x1A4"},
        {L"__child", L"--loc", L"1", L"--guard", L":3"},
        {L"__child", L"--loc", L"1", L"--guard", L"0:3"},
        {L"__child", L"--loc", L"1", L"--guard", L"0x1A4:256"},
        {L"__child", L"--loc", L"1", L"--guard", L"0x1A4:"},
        {L"test", L"--guard", L"0x1A4:1"},  // a child's option
    };
    for (const auto &line : lines) {
        CliOptions o = ParseCliLine(line);
        std::wstring shown;
        for (const wchar_t *a : line)
            shown += std::wstring(a) + L" ";
        EXPECT_EQ(CLI_USAGE_ERROR, o.command) << "line: " << std::string(shown.begin(), shown.end());
        EXPECT_NE(L'\0', o.error[0]);
    }
}

TEST(CliOptions, UsageNamesEveryOptionTheParserTakes)
{
    // Each user option, in a line the parser accepts.
    const std::vector<std::vector<const wchar_t *>> lines = {
        {L"list", L"--json"},        {L"list", L"--driver-trace", L"d"}, {L"test", L"--auto"},
        {L"test", L"--config"},      {L"test", L"--speed", L"1M"},       {L"test", L"--size", L"64K"},
        {L"test", L"--pattern", L"random"}, {L"test", L"--serial", L"S"}, {L"test", L"--jobs", L"1"},
        {L"test", L"--csv", L"f"},   {L"test", L"--json", L"f"},         {L"test", L"--log-dir", L"d"},
        {L"test", L"--driver-trace", L"d"}, {L"test", L"--serials-file", L"f"},
    };
    std::wstring usage(kCliUsage);
    for (const auto &line : lines) {
        CliOptions o = ParseCliLine(line);
        EXPECT_NE(CLI_USAGE_ERROR, o.command) << o.error;
        std::wstring option = line[1];
        EXPECT_NE(std::wstring::npos, usage.find(option)) << std::string(option.begin(), option.end());
    }
    EXPECT_NE(std::wstring::npos, usage.find(L"velquor-cli list [--json] [--driver-trace DIR]"));
    EXPECT_EQ(L"\r\n", usage.substr(usage.size() - 2));
}

TEST(CliOptions, QuotedArgumentsComeBackExactlyThroughTheSystemParser)
{
    const wchar_t *args[] = {L"plain", L"", L"two words", L"quote\"inside", L"trailing\\",
                             L"C:\\Program Files\\x\\", L"back\\\\\"mix", L"\\\\server\\share"};
    wchar_t line[1024] = L"prog";
    for (const wchar_t *a : args)
        ASSERT_TRUE(AppendQuotedArg(line, 1024, a));
    int count = 0;
    wchar_t **parsed = CommandLineToArgvW(line, &count);
    ASSERT_TRUE(parsed != nullptr);
    ASSERT_EQ(static_cast<int>(sizeof args / sizeof args[0]) + 1, count);
    for (int i = 0; i < count - 1; i++)
        EXPECT_STREQ(args[i], parsed[i + 1]);
    LocalFree(parsed);

    wchar_t small[8] = L"ab";
    EXPECT_FALSE(AppendQuotedArg(small, 8, L"toolong"));
    EXPECT_STREQ(L"ab", small);  // left as it was
}

TEST(CliRecord, CsvRowMatchesTheHeaderAndQuotesAsSpreadsheetsExpect)
{
    char header[2048], row[4096];
    FormatCsvHeader(header, sizeof header);
    CliRecord r = SampleCliRecord();
    strcpy(r.description, "Bench \"A\", left");
    FormatCsvRow(r, row, sizeof row);
    std::string h(header), w(row);
    EXPECT_EQ(0u, h.find("time,station,lot,tool_version,port,serial,description,chip,vid_pid,test,size,"
                         "pattern,verdict,config,eeprom_words,original_maxpower,status,detail,log,signals,tx_1m,"
                         "rx_1m,"));
    EXPECT_EQ("\r\n", h.substr(h.size() - 2));
    EXPECT_NE(std::string::npos, w.find(",\"Bench \"\"A\"\", left\",")) << w;
    EXPECT_NE(std::string::npos, w.find(",1M,65536,all,PASS,,,,0,,,,393216,393216,0,0,96708,4066,,,"))
        << w;
    // One comma fewer than the header has fields... in both lines (quoted commas aside).
    size_t headerCommas = std::count(h.begin(), h.end(), ',');
    EXPECT_EQ(38u, headerCommas);
    EXPECT_EQ(h.size() - 2 - strlen(",clock_error_ppm"), h.rfind(",clock_error_ppm"));  // the last field

    struct Case { const char *text; int fromAdapter; const char *field; } cases[] = {
        {"plain", 1, "plain"},
        {"", 0, ""},
        {" padded", 0, "\" padded\""},
        {"line\nbreak", 0, "\"line\nbreak\""},
        {"=HYPERLINK(\"x\")", 1, "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", 1, "'+1"},
        {"-5", 0, "-5"},  // our own numbers are never touched
        {"@SUM", 1, "'@SUM"},
    };
    for (const Case &c : cases) {
        char out[64] = "";
        AppendCsvField(out, sizeof out, c.text, c.fromAdapter);
        EXPECT_STREQ(c.field, out) << c.text;
    }
}

TEST(CliRecord, JsonLineEscapesEveryTextAndCutsWithoutBreakingTheLineEnd)
{
    char out[64] = "";
    AppendJsonString(out, sizeof out, "a\"b\\c\x01\td");
    EXPECT_STREQ("\"a\\\"b\\\\c\\u0001\\u0009d\"", out);

    CliRecord r = SampleCliRecord();
    char line[4096];
    FormatJsonLine(r, line, sizeof line);
    std::string j(line);
    EXPECT_NE(std::string::npos, j.find("\"original_maxpower\":null"));
    EXPECT_NE(std::string::npos, j.find("\"port\":\"0x1011\""));
    EXPECT_NE(std::string::npos,
              j.find("\"bauds\":[{\"baud\":1000000,\"tx\":393216,\"rx\":393216,\"mismatches\":0,"
                     "\"timeouts\":0,\"throughput\":96708,\"elapsed_ms\":4066}],"
                     "\"clock_error_ppm\":null}\r\n"));
    r.clockMeasured = 1;
    r.clockErrorPpm = -30000;
    FormatJsonLine(r, line, sizeof line);
    EXPECT_NE(std::string::npos, std::string(line).find(",\"clock_error_ppm\":-30000}\r\n")) << line;
    r.clockMeasured = 0;

    char shortLine[40];
    size_t n = FormatJsonLine(r, shortLine, sizeof shortLine);
    EXPECT_EQ(strlen(shortLine), n);
    EXPECT_EQ("\r\n", std::string(shortLine).substr(n - 2));
}

TEST(CliRecord, LogFileNamesHoldOnlyWhatAFileNameCan)
{
    struct Case { const char *serial; const char *name; } cases[] = {
        {"VQ000001", "VQ000001_0x1011_20261216-203105.log"},
        {"", "noserial_0x1011_20261216-203105.log"},
        {"A/B\\C:D*?\"<>|", "A_B_C_D_______0x1011_20261216-203105.log"},
        {".hidden", "_hidden_0x1011_20261216-203105.log"},
        // What the renderer shows as an escape (a C1 control, an override that
        // reorders the name) is one '_'; other characters stay.
        {"A\xc2\x9b" "2J\xe2\x80\xae" "gpj.exe\xc3\x89", "A_2J_gpj.exe\xc3\x89_0x1011_20261216-203105.log"},
    };
    for (const Case &c : cases) {
        char name[200];
        BuildLogFileName(c.serial, 0x1011, "2026-12-16T20:31:05Z", name, sizeof name);
        EXPECT_STREQ(c.name, name);
        // The adapter's driver trace is named the same way, without the time.
        std::string trace = std::string(c.name).substr(0, strlen(c.name) - strlen("_20261216-203105.log"));
        BuildTraceFileName(c.serial, 0x1011, name, sizeof name);
        EXPECT_EQ(trace + ".vqtrace", name);
    }
    // Twins (one serial at one port) are named by their place in the driver's
    // list, so two of them never share a log file or a trace.
    char name[200];
    for (int64_t index : {0, 1, 17}) {
        std::string place = "_index" + std::to_string(index);
        BuildLogFileName("DUP1", 0, "2026-12-16T20:31:05Z", name, sizeof name, index);
        EXPECT_EQ("DUP1_0x0000" + place + "_20261216-203105.log", std::string(name));
        BuildTraceFileName("DUP1", 0, name, sizeof name, index);
        EXPECT_EQ("DUP1_0x0000" + place + ".vqtrace", std::string(name));
    }
}

TEST(CliRecord, ExitCodeFromTheVerdicts)
{
    struct Case { std::vector<const char *> verdicts; int cancelled; int code; } cases[] = {
        {{"PASS", "CONFIG PASS"}, 0, 0},
        {{"PASS", "FAIL"}, 0, 1},
        {{"PASS", "ERROR"}, 0, 1},
        {{"SUSPECT", "PASS"}, 0, 2},
        {{"CHECK CONFIG"}, 0, 2},
        {{"FAIL", "SUSPECT"}, 0, 1},
        {{"FAIL", "RESTORE FAIL"}, 0, 3},
        {{"CANCELLED", "RESTORE FAIL"}, 1, 3},
        {{"CANCELLED", "PASS"}, 1, 5},
        {{"CANCELLED"}, 0, 1},  // cancelled without the user asking: not a pass
        {{"WHATEVER"}, 0, 1},   // an unknown verdict is never a pass
        {{}, 0, 4},
    };
    for (const Case &c : cases) {
        std::vector<CliRecord> records;
        for (const char *v : c.verdicts) {
            CliRecord r = {};
            strcpy(r.verdict, v);
            records.push_back(r);
        }
        EXPECT_EQ(c.code, CliExitCode(records.data(), static_cast<int>(records.size()), c.cancelled))
            << (c.verdicts.empty() ? "none" : c.verdicts[0]);
    }
}

TEST(CliRecord, FailureDetailNamesWhatWentWrong)
{
    TestStats s = {};
    s.firstMismatchOffset = -1;
    char d[128];
    s.passed = 1;
    DescribeFailure(s, 0, 0, "PASS", d, sizeof d);
    EXPECT_STREQ("", d);
    s.passed = 0;
    s.firstMismatchOffset = 5000;
    s.expectedByte = 0x00;
    s.actualByte = 0xFF;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("first mismatch at offset 5000: sent 0x00, received 0xFF", d);
    s.firstMismatchOffset = -1;
    s.timeouts = 1;
    s.txBytes = 4096;
    s.rxBytes = 100;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("read-back time-out: 3996 byte(s) missing", d);
    // A byte that never came back has no received value: the tally leaves both
    // bytes equal, and the text must not claim two values were compared.
    s.firstMismatchOffset = 20000;
    s.expectedByte = s.actualByte = 0x00;
    s.txBytes = 20480;
    s.rxBytes = 20000;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("read-back time-out at offset 20000: 480 byte(s) missing", d);
    s.timeouts = 0;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("first error at offset 20000: no byte received there", d);
    s.firstMismatchOffset = -1;
    s.timeouts = 0;
    s.d2xxStatus = 4;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("driver status 4 (input/output error, often unplugged)", d);
    s.d2xxStatus = 3;
    DescribeFailure(s, 0, 0, "FAIL", d, sizeof d);
    EXPECT_STREQ("driver status 3 (in use or not opened)", d);
    s.d2xxStatus = 0;
    s.txBytes = 100;
    DescribeFailure(s, 1, 2, "SUSPECT", d, sizeof d);
    EXPECT_STREQ("configuration FIXED / SUSPECT", d);
}

TEST(CliRecord, CsvHeaderWrittenAgainByASpreadsheetIsStillOurs)
{
    char ours[2048];
    FormatCsvHeader(ours, sizeof ours);
    std::string header(ours, strlen(ours) - 2);  // without CR LF
    std::string row = "\r\n2026-12-16T20:31:05Z,BENCH-7\r\n";
    // The first two names quoted, the rest as they are.
    std::string quoted = "\"time\",\"station\"" + header.substr(header.find(',', strlen("time,")));
    std::string renamed = header;
    renamed.replace(renamed.find(",serial,"), 8, ",Serial,");
    std::string shorter = header.substr(0, header.rfind(','));
    std::string longer = header + ",notes";
    struct Case {
        const char *name;
        std::string text;
        CsvHeaderMatch match;
        const char *why;  // in the reason, for a header that differs
    } cases[] = {
        {"empty", "", CSV_HEADER_EMPTY, nullptr},
        {"bom only", "\xEF\xBB\xBF", CSV_HEADER_EMPTY, nullptr},
        {"ours", header + row, CSV_HEADER_SAME, nullptr},
        {"bom", "\xEF\xBB\xBF" + header + row, CSV_HEADER_SAME, nullptr},
        {"lf", header + "\nx\n", CSV_HEADER_SAME, nullptr},
        {"cr", header + "\rx\r", CSV_HEADER_SAME, nullptr},
        {"no line end", header, CSV_HEADER_SAME, nullptr},
        {"quoted names", quoted + row, CSV_HEADER_SAME, nullptr},
        {"renamed", renamed + row, CSV_HEADER_DIFFERS, "is \"Serial\" in the file, \"serial\" in this version"},
        {"foreign", "serial,verdict\r\nX,PASS\r\n", CSV_HEADER_DIFFERS,
         "field 1 is \"serial\" in the file, \"time\" in this version"},
        {"shorter", shorter + row, CSV_HEADER_DIFFERS, "is missing in the file, \"clock_error_ppm\""},
        {"longer", longer + row, CSV_HEADER_DIFFERS, "is \"notes\" in the file, absent"},
        {"blank first line", "\r\n" + header, CSV_HEADER_DIFFERS, "field 1 is missing"},
    };
    for (const Case &c : cases) {
        char why[400] = "unset";
        EXPECT_EQ(c.match, CompareCsvHeader(c.text.data(), c.text.size(), why, sizeof why)) << c.name;
        if (c.why) {
            EXPECT_NE(std::string::npos, std::string(why).find(c.why)) << c.name << ": " << why;
        }
    }
}

TEST(CliRecord, ConfigRecordsLeaveSizeAndPatternEmptyAndAFailedBaudShowsNoThroughput)
{
    CliRecord r = SampleCliRecord();
    strcpy(r.test, "config");
    r.size = 0;
    r.pattern[0] = '\0';
    r.bauds[0].tested = 0;
    char line[4096];
    FormatCsvRow(r, line, sizeof line);
    EXPECT_NE(std::string::npos, std::string(line).find(",config,,,PASS,")) << line;
    FormatJsonLine(r, line, sizeof line);
    EXPECT_NE(std::string::npos, std::string(line).find("\"size\":null,\"pattern\":\"\",")) << line;

    struct Case {
        const char *name;
        CliBaudFigures figures;
        const char *pattern;
        bool failed;
    } cases[] = {
        {"passed, all patterns", {1, 393216, 393216, 0, 0, 96708, 4066}, "all", false},
        {"passed, one pattern", {1, 65536, 65536, 0, 0, 96708, 678}, "55", false},
        {"mismatch", {1, 393216, 393216, 3, 0, 96708, 4066}, "all", true},
        {"time-out", {1, 393216, 393000, 0, 1, 96708, 4066}, "all", true},
        {"bytes missing", {1, 393216, 393000, 0, 0, 96708, 4066}, "all", true},
        {"cut short", {1, 131072, 131072, 0, 0, 96708, 1356}, "all", true},
        {"not tested", {0, 0, 0, 0, 0, 0, 0}, "all", false},
    };
    for (const Case &c : cases) {
        CliRecord b = SampleCliRecord();
        strcpy(b.pattern, c.pattern);
        b.bauds[0] = c.figures;
        EXPECT_EQ(c.failed, CliBaudFailed(b, 0)) << c.name;
        FormatTableRow(b, line, sizeof line);
        std::string text(line);
        EXPECT_EQ(c.failed, text.find("FAIL ") != std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(c.figures.tested && !c.failed, text.find("96708") != std::string::npos) << c.name;
    }
}

TEST(CliRunText, OverallPercentWeighsEveryRunOfTheWholeTest)
{
    const uint64_t k = 65536;
    struct Case {
        int autoRun;
        uint32_t baud;
        int32_t pattern;
        int32_t selection;
        uint64_t tx;
        int percent;
    } cases[] = {
        {1, 1000000, PATTERN_55, PATTERN_ALL, 0, 0},
        {1, 1000000, PATTERN_55, PATTERN_ALL, k, 5},     // 1 of 18 runs
        {1, 2000000, PATTERN_55, PATTERN_ALL, 0, 33},    // a third: 1M done
        {1, 2000000, PATTERN_00, PATTERN_ALL, k / 2, 47},
        {1, 3000000, PATTERN_PSEUDO_RANDOM, PATTERN_ALL, k - 1, 99},
        {1, 3000000, PATTERN_PSEUDO_RANDOM, PATTERN_ALL, k, 100},
        {1, 3000000, PATTERN_AA, PATTERN_AA, k / 2, 83},  // one pattern per baud
        {0, 2000000, PATTERN_FF, PATTERN_ALL, k / 4, 54},  // one baud, six runs
        {0, 3000000, PATTERN_55, PATTERN_55, k / 2, 50},
        {0, 3000000, PATTERN_55, PATTERN_55, 5 * k, 100},  // never past 100
        {0, 1000000, PATTERN_55, PATTERN_55, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.percent, OverallPercent(c.autoRun, c.baud, c.pattern, c.selection, c.tx, k))
            << c.autoRun << " " << c.baud << " " << c.pattern << " " << c.tx;
    EXPECT_EQ(0, OverallPercent(1, 1000000, PATTERN_55, PATTERN_ALL, 10, 0));  // no size: nothing known
}

TEST(CliRunText, SummaryCountsEachVerdictAndNamesWhatWasNotTested)
{
    auto records = [](std::vector<const char *> verdicts) {
        std::vector<CliRecord> out;
        for (const char *v : verdicts) {
            CliRecord r = {};
            strcpy(r.verdict, v);
            out.push_back(r);
        }
        return out;
    };
    CliLeftOut dual = {"FT2232H", "DUAL77", "not an FT232R"};
    CliLeftOut nameless = {"adapter", "", "the driver gave no details (driver status 18)"};
    struct Case {
        std::vector<const char *> verdicts;
        std::vector<CliLeftOut> left;
        const char *line;
    } cases[] = {
        {{"RESTORE FAIL", "PASS", "FAIL", "SUSPECT", "PASS", "PASS"},
         {dual},
         "6 adapters: 3 PASS, 1 SUSPECT, 1 FAIL, 1 RESTORE FAIL; not tested: 1 (FT2232H DUAL77: not "
         "an FT232R)\r\n"},
        {{"PASS"}, {}, "1 adapter: 1 PASS\r\n"},
        {{"CANCELLED", "CONFIG PASS", "CHECK CONFIG", "ERROR", "CANCELLED"},
         {},
         "5 adapters: 1 CONFIG PASS, 1 CHECK CONFIG, 1 ERROR, 2 CANCELLED\r\n"},
        {{"ODD", "PASS", "ODD", "NEW"}, {}, "4 adapters: 1 PASS, 2 ODD, 1 NEW\r\n"},
        {{"PASS", "ODD\x1b[2J\r\n"}, {}, "2 adapters: 1 PASS, 1 ODD\\x1b[2J\\x0d\\x0a\r\n"},
        {{"PASS"},
         {dual, nameless},
         "1 adapter: 1 PASS; not tested: 2 (FT2232H DUAL77: not an FT232R; adapter (no serial): the "
         "driver gave no details (driver status 18))\r\n"},
        {{}, {dual}, "0 adapters; not tested: 1 (FT2232H DUAL77: not an FT232R)\r\n"},
    };
    for (const Case &c : cases) {
        std::vector<CliRecord> r = records(c.verdicts);
        char line[1024];
        size_t n = FormatRunSummary(r.data(), static_cast<int>(r.size()), c.left.data(),
                                    static_cast<int>(c.left.size()), line, sizeof line);
        EXPECT_STREQ(c.line, line);
        EXPECT_EQ(strlen(line), n);
    }
    // Records the database did not take: how many, and the start of why.
    std::vector<CliRecord> passed = records({"PASS", "PASS"});
    char line[1024];
    FormatRunSummary(passed.data(), 2, nullptr, 0, line, sizeof line, 2,
                     "the database was not reached: 08001 could not connect to server");
    EXPECT_STREQ("2 adapters: 2 PASS; 2 records kept in the spool for `velquor-cli sync`: the "
                 "database was not reached: 08001 could not connect to server\r\n",
                 line);
    FormatRunSummary(passed.data(), 1, nullptr, 0, line, sizeof line, 1, std::string(400, 'x').c_str());
    EXPECT_EQ("1 adapter: 1 PASS; 1 record kept in the spool for `velquor-cli sync`: " +
                  std::string(160, 'x') + "...\r\n",
              std::string(line));
    // Cut, never overflowed, and still ends its line.
    std::vector<CliRecord> r = records({"PASS"});
    std::vector<CliLeftOut> many(40, dual);
    char small[120];
    size_t n = FormatRunSummary(r.data(), 1, many.data(), 40, small, sizeof small);
    EXPECT_EQ(sizeof small - 1, n);
    EXPECT_EQ("\r\n", std::string(small).substr(n - 2));
}

TEST(CliRunText, LogHeaderNamesToolStationAdapterTestAndStart)
{
    CliRecord r = SampleCliRecord();
    char text[1024];
    FormatLogHeader(r, "2026-12-16T20:31:05Z", text, sizeof text);
    EXPECT_STREQ("velquor-cli 1.0.0 adapter log\r\nstation: BENCH-7\r\nserial: VQ000001\r\n"
                 "port: 0x1011\r\ntest: 1M, size 65536 bytes, pattern all\r\n"
                 "started: 2026-12-16T20:31:05Z\r\ntimes: UTC\r\n",
                 text);
    strcpy(r.test, "config");
    r.size = 0;
    r.pattern[0] = '\0';
    FormatLogHeader(r, "2026-12-16T20:31:05Z", text, sizeof text);
    EXPECT_NE(std::string::npos, std::string(text).find("\r\ntest: config\r\nstarted: "));
    // The serial is the adapter's text and the station a name from outside: a
    // line end in either starts no header line of its own, an escape steers no
    // terminal that shows the file.
    strcpy(r.serial, "EV\x1b[2JIL\r\nport: 0x9999");
    strcpy(r.station, "ST\tA\\B");
    FormatLogHeader(r, "2026-12-16T20:31:05Z", text, sizeof text);
    EXPECT_NE(std::string::npos,
              std::string(text).find("\r\nstation: ST\\x09A\\\\B\r\nserial: EV\\x1b[2JIL\\x0d\\x0aport: 0x9999\r\n"
                                     "port: 0x1011\r\n"))
        << text;
    EXPECT_EQ(std::string::npos, std::string(text).find('\x1b')) << text;
}

// A line's outside text is shown as adapter text is, whatever it holds (a '%'
// in it is no format); the program's own text and numbers go as they are.
TEST(CliSay, OutsideTextIsShownProgramTextAndNumbersGoAsTheyAre)
{
    auto format = [](size_t cap, auto... args) {
        std::vector<char> buf(cap);
        size_t n = FormatShown(buf.data(), cap, args...);
        EXPECT_EQ(strlen(buf.data()), n);
        return std::string(buf.data());
    };
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {format(200, "[0x%04X %s] waiting", 0x1011u, Outside("EV\x1b[2JIL")), "[0x1011 EV\\x1b[2JIL] waiting"},
        {format(200, "[0x%04X %s] %d%% %s", 0x1011u, Outside("A\tB\r\nC"), 42, Outside("1M 0xAA")),
         "[0x1011 A\\x09B\\x0d\\x0aC] 42% 1M 0xAA"},
        {format(200, "%s could not be written to %s.", Outside("A\\B"), Program("C:\\line\\r.csv")),
         "A\\\\B could not be written to C:\\line\\r.csv."},
        {format(200, "serial %s", Outside("50%s%n%d")), "serial 50%s%n%d"},
        {format(200, "[%s] [%s]", Outside(nullptr), Program(nullptr)), "[] []"},
        {format(200, "%s", Outside("\xff\xc2\x9b" "2J\xe2\x80\xae")), "\\xff\\x9b2J\\u202e"},
        // Cut at the buffer: what is cut off is escapes, never a control.
        {format(12, "[%s]", Outside("AB\x1b\x1b\x1b")), "[AB\\x1b\\x1b"},
        {format(1, "%s", Outside("AB")), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, c.got);
}

// A text cut to fit its column ends in "..." and the columns after it stay
// where the header puts them; a text that fits is shown whole.
TEST(CliTable, ACutTextIsMarkedAsCutAndTheColumnsStayInPlace)
{
    char header[512];
    FormatTableHeader(header, sizeof header);
    size_t verdictAt = std::string(header).find("VERDICT");
    ASSERT_NE(std::string::npos, verdictAt);
    struct Case {
        const char *serial;
        const char *description;
        const char *shownSerial;
        const char *shownDescription;
    } cases[] = {
        {"VQ000003", "Virtual FT232R (bad solder)", "VQ000003    ", "Virtual FT232R (bad sol..."},
        {"VQ000001", "Virtual FT232R (genuine)", "VQ000001    ", "Virtual FT232R (genuine)  "},
        {"A50285BI-LONG-SERIAL", "exactly twenty-six chars!!", "A50285BI-...",
         "exactly twenty-six chars!!"},
        {"\xC3\x89T\xC3\x89-0123456789", "\xC3\x89lectronique s\xC3\xA9rie USB \xC3\xA0 bas co\xC3\xBBt",
         "\xC3\x89T\xC3\x89-01234...", "\xC3\x89lectronique s\xC3\xA9rie USB ..."},
    };
    for (const Case &c : cases) {
        CliRecord r = SampleCliRecord();
        strcpy(r.serial, c.serial);
        strcpy(r.description, c.description);
        char row[1024];
        FormatTableRow(r, row, sizeof row);
        std::string text(row);
        EXPECT_EQ(std::string("0x1011    ") + c.shownSerial + "  " + c.shownDescription + "  PASS",
                  text.substr(0, text.find("PASS") + 4))
            << text;
        // Characters, not bytes, up to the verdict: as many as the header's.
        size_t characters = 0;
        for (size_t i = 0; i < text.find("PASS"); i++)
            characters += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        EXPECT_EQ(verdictAt, characters) << text;
    }
}

TEST(CliRunText, AttachedSerialsAreListedOnceEachAndCountedPastSixteen)
{
    struct Case {
        std::vector<const char *> serials;
        const char *line;
    } cases[] = {
        {{}, "velquor-cli: no adapter is attached.\r\n"},
        {{"VQ000001", "VQ000002", "VQ000001", ""},
         "velquor-cli: attached: VQ000001, VQ000002, (no serial)\r\n"},
    };
    for (const Case &c : cases) {
        char line[512];
        size_t n = FormatAttachedSerials(c.serials.data(), static_cast<int>(c.serials.size()), line,
                                         sizeof line);
        EXPECT_STREQ(c.line, line);
        EXPECT_EQ(strlen(line), n);
    }
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++)
        names.push_back("S" + std::to_string(i));
    std::vector<const char *> many;
    for (const std::string &name : names)
        many.push_back(name.c_str());
    char line[512];
    FormatAttachedSerials(many.data(), 20, line, sizeof line);
    std::string text(line);
    EXPECT_EQ(text.size() - 18, text.find(", S15 and 4 more\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("S16")) << text;
    char small[24];
    size_t n = FormatAttachedSerials(many.data(), 20, small, sizeof small);
    EXPECT_EQ(sizeof small - 1, n);
    EXPECT_EQ("\r\n", std::string(small).substr(n - 2));
}

// The help fits one screen of a console (24 lines of 80 columns, no line
// wrapping) and says where the rest is.
TEST(CliOptions, TheHelpFitsAScreenAndPointsToTheGuide)
{
    std::wstring usage(kCliUsage);
    size_t lines = 0, at = 0;
    for (size_t end; (end = usage.find(L"\r\n", at)) != std::wstring::npos; at = end + 2) {
        lines++;
        EXPECT_LT(end - at, 80u) << std::string(usage.begin() + static_cast<long>(at),
                                                usage.begin() + static_cast<long>(end));
    }
    EXPECT_EQ(usage.size(), at);  // every line ends in CR LF
    EXPECT_LE(lines, 24u);
    EXPECT_NE(std::wstring::npos, usage.find(L"GUIDE.md"));
    // Only the guide ships beside the program: the help points at nothing else.
    EXPECT_EQ(std::wstring::npos, usage.find(L"README"));
    // Every way to have nothing tested, the too-large run too (exit 4).
    size_t four = usage.find(L"\r\n  4  ");
    ASSERT_NE(std::wstring::npos, four);
    std::wstring exit4 = usage.substr(four, usage.find(L"\r\n  64 ") - four);
    for (const wchar_t *part : {L"no driver", L"no adapter", L"--serial not attached",
                                L"more adapters than one run takes (256)"})
        EXPECT_NE(std::wstring::npos, exit4.find(part)) << std::string(part, part + wcslen(part));
}

// An unknown option or command is answered with the nearest one the command
// takes, when one is near; a word far from all gets the reason alone.
TEST(CliOptions, AnUnknownOptionSuggestsTheNearestOne)
{
    struct Case {
        std::vector<const wchar_t *> line;
        const wchar_t *error;
    } cases[] = {
        {{L"test", L"--sizes", L"64K"}, L"unknown option: --sizes (did you mean --size?)"},
        {{L"test", L"--seral", L"A"}, L"unknown option: --seral (did you mean --serial?)"},
        {{L"test", L"--log", L"d"}, L"unknown option: --log (did you mean --log-dir?)"},
        {{L"test", L"--paterns=aa"}, L"unknown option: --paterns (did you mean --pattern?)"},
        {{L"test", L"--fast"}, L"unknown option: --fast"},
        {{L"list", L"--jsno"}, L"unknown option for list: --jsno (did you mean --json?)"},
        {{L"sync", L"--spoll", L"x"}, L"unknown option for sync: --spoll (did you mean --spool?)"},
        {{L"history", L"--serail", L"A"},
         L"unknown option for history: --serail (did you mean --serial?)"},
        {{L"report", L"--htm", L"p.html"}, L"unknown option: --htm (did you mean --html?)"},
        {{L"tset"}, L"unknown command: tset (did you mean test?)"},
        {{L"qualify"}, L"unknown command: qualify"},
    };
    for (const Case &c : cases) {
        CliOptions o = ParseCliLine(c.line);
        EXPECT_EQ(CLI_USAGE_ERROR, o.command);
        EXPECT_EQ(std::wstring(c.error), std::wstring(o.error));
    }
}
