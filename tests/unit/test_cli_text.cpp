// The console companion's pure parts: the command line, the child's quoted
// command line, CSV and JSON records, the log file name and the exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "console/cli_options.h"
#include "console/cli_record.h"
#include "speedtest/patterns.h"

namespace {

CliOptions Parse(std::vector<const wchar_t *> args)
{
    args.insert(args.begin(), L"velquor-cli");
    static CliOptions o;
    ParseCliOptions(static_cast<int>(args.size()), args.data(), &o);
    return o;
}

CliRecord SampleRecord()
{
    CliRecord r = {};
    strcpy(r.time, "2026-12-16T20:31:05Z");
    strcpy(r.station, "BENCH-7");
    strcpy(r.toolVersion, "1.0.0");
    r.port = 0x1011;
    strcpy(r.serial, "VQ000001");
    strcpy(r.description, "Virtual FT232R (genuine)");
    strcpy(r.chip, "FT232R");
    strcpy(r.vidPid, "0403:6001");
    strcpy(r.test, "1M");
    r.size = 65536;
    strcpy(r.pattern, "all");
    strcpy(r.verdict, "PASS");
    r.originalMaxPower = -1;
    r.bauds[0] = {1, 393216, 393216, 0, 0, 96708, 4066};
    return r;
}

}  // namespace

TEST(CliOptions, ValidLinesGiveTheirSettings)
{
    CliOptions o = Parse({L"test"});
    EXPECT_EQ(CLI_TEST, o.command);
    EXPECT_EQ(CLI_TEST_AUTO, o.test);
    EXPECT_EQ(262144u, o.size);
    EXPECT_EQ(PATTERN_ALL, o.pattern);
    EXPECT_EQ(0, o.jobs);

    o = Parse({L"test", L"--speed", L"3M", L"--size", L"4M", L"--pattern", L"inc", L"--serial", L"A1",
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

    EXPECT_EQ(CLI_LIST, Parse({L"list", L"--json"}).command);
    EXPECT_EQ(1, Parse({L"list", L"--json"}).json);
    EXPECT_EQ(CLI_HELP, Parse({L"--help"}).command);
    EXPECT_EQ(CLI_VERSION, Parse({L"--version"}).command);
    o = Parse({L"__child", L"--loc", L"0x1011", L"--serial", L"", L"--config"});
    EXPECT_EQ(CLI_CHILD, o.command) << o.error;
    EXPECT_EQ(0x1011u, o.childLoc);
    EXPECT_STREQ(L"", o.childSerial);
    EXPECT_EQ(CLI_TEST_CONFIG, o.test);

    o = Parse({L"list", L"--driver-trace", L"C:\\velquor-trace", L"--json"});
    EXPECT_EQ(CLI_LIST, o.command) << o.error;
    EXPECT_EQ(1, o.json);
    EXPECT_STREQ(L"C:\\velquor-trace", o.traceDir);
    o = Parse({L"test", L"--driver-trace", L"t r", L"--size", L"64K"});
    EXPECT_EQ(CLI_TEST, o.command) << o.error;
    EXPECT_STREQ(L"t r", o.traceDir);
    EXPECT_EQ(65536u, o.size);
    o = Parse({L"__child", L"--loc", L"0x1011", L"--driver-trace", L"t\\A_0x1011.vqtrace",
               L"--trace-command", L"test --auto --size 256K --pattern all"});
    EXPECT_EQ(CLI_CHILD, o.command) << o.error;
    EXPECT_STREQ(L"t\\A_0x1011.vqtrace", o.traceDir);
    EXPECT_STREQ(L"test --auto --size 256K --pattern all", o.traceCommand);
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
        CliOptions o = Parse(c.args);
        ASSERT_NE(CLI_USAGE_ERROR, o.command) << o.error;
        wchar_t command[CLI_TRACE_COMMAND_UNITS];
        FormatTraceCommand(o, command, CLI_TRACE_COMMAND_UNITS);
        EXPECT_STREQ(c.command, command);
    }
    // The longest: every serial at its longest still fits.
    static CliOptions full;
    full = Parse({L"test", L"--jobs", L"64"});
    full.serialCount = CLI_MAX_SERIALS;
    for (int i = 0; i < CLI_MAX_SERIALS; i++) {
        for (int k = 0; k < CLI_SERIAL_UNITS - 1; k++)
            full.serials[i][k] = L'S';
        full.serials[i][CLI_SERIAL_UNITS - 1] = L'\0';
    }
    static wchar_t command[CLI_TRACE_COMMAND_UNITS];
    FormatTraceCommand(full, command, CLI_TRACE_COMMAND_UNITS);
    std::wstring text(command);
    EXPECT_EQ(L" --jobs 64", text.substr(text.size() - 10));
    EXPECT_STREQ(L"64K", CliSizeName(65536));
    EXPECT_STREQ(L"1M", CliSizeName(1048576));
}

TEST(CliOptions, EveryUnusableLineIsAUsageError)
{
    const std::vector<std::vector<const wchar_t *>> lines = {
        {},
        {L"qualify"},
        {L"test", L"--size", L"3K"},
        {L"test", L"--size"},
        {L"test", L"--speed", L"4M"},
        {L"test", L"--pattern", L"aa"},
        {L"test", L"--jobs", L"0"},
        {L"test", L"--jobs", L"x"},
        {L"test", L"--jobs", L"65"},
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
        {L"--help", L"test"},
        {L"__child"},  // no --loc
    };
    for (const auto &line : lines) {
        CliOptions o = Parse(line);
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
        {L"test", L"--driver-trace", L"d"},
    };
    std::wstring usage(kCliUsage);
    for (const auto &line : lines) {
        CliOptions o = Parse(line);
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
    CliRecord r = SampleRecord();
    strcpy(r.description, "Bench \"A\", left");
    FormatCsvRow(r, row, sizeof row);
    std::string h(header), w(row);
    EXPECT_EQ(0u, h.find("time,station,lot,tool_version,port,serial,description,chip,vid_pid,test,size,"
                         "pattern,verdict,config,original_maxpower,status,detail,log,signals,tx_1m,"
                         "rx_1m,"));
    EXPECT_EQ("\r\n", h.substr(h.size() - 2));
    EXPECT_NE(std::string::npos, w.find(",\"Bench \"\"A\"\", left\",")) << w;
    EXPECT_NE(std::string::npos, w.find(",1M,65536,all,PASS,,,0,,,,393216,393216,0,0,96708,4066,,,"))
        << w;
    // One comma fewer than the header has fields... in both lines (quoted commas aside).
    size_t headerCommas = std::count(h.begin(), h.end(), ',');
    EXPECT_EQ(36u, headerCommas);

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

    CliRecord r = SampleRecord();
    char line[4096];
    FormatJsonLine(r, line, sizeof line);
    std::string j(line);
    EXPECT_NE(std::string::npos, j.find("\"original_maxpower\":null"));
    EXPECT_NE(std::string::npos, j.find("\"port\":\"0x1011\""));
    EXPECT_NE(std::string::npos,
              j.find("\"bauds\":[{\"baud\":1000000,\"tx\":393216,\"rx\":393216,\"mismatches\":0,"
                     "\"timeouts\":0,\"throughput\":96708,\"elapsed_ms\":4066}]}\r\n"));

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
