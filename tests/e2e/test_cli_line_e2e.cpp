// velquor-cli as a production line meets it, end to end under Wine against the
// virtual adapters: every attached adapter however many, what was left out and
// why, the summary line, output paths refused before any adapter is touched,
// a lot's serials from a file, readable progress, and the conventions of a
// command line tool.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/e2e/vqtrace_file.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"

namespace {

bool Has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// The lines of standard error that start with prefix.
std::vector<std::string> LinesStarting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : Lines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

}  // namespace

TEST(CliLine, TwentyAdaptersAreAllListedAndTestedAndEachCanBePicked)
{
    VdevBench b = MakeVdevBench(L"cli_line_twenty", "speed instant\nadapter\ncount 20\n");
    CliRun list = RunCli(L"list --json", VdevEnv(b), b.dir);
    ASSERT_TRUE(list.finished);
    EXPECT_EQ(0u, list.code) << list.err;
    EXPECT_EQ(20u, JsonLines(list.out).size()) << list.out;
    EXPECT_TRUE(Has(list.out, "\"serial\":\"VQ000020\"")) << list.out;

    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --speed 3M --size 64K --pattern 55 --jobs 8 --json " + Quote(json),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(20u, records.size());
    std::vector<std::string> serials;
    for (const nlohmann::json &r : records) {
        EXPECT_EQ("PASS", r["verdict"]) << r.dump();
        serials.push_back(r["serial"]);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ("VQ000001", serials.front());
    EXPECT_EQ("VQ000020", serials.back());
    EXPECT_EQ(20u, std::unique(serials.begin(), serials.end()) - serials.begin());
    // Twelve waited for --jobs, each named, and the run counted its way to the end.
    std::vector<std::string> err = Lines(run.err);
    EXPECT_EQ(12, std::count_if(err.begin(), err.end(),
                                [](const std::string &l) { return Has(l, "] waiting"); }))
        << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: 20 of 20 adapters done")) << run.err;
    EXPECT_TRUE(Has(run.out, "20 adapters: 20 PASS\r\n")) << run.out;
    // Every handle opened was closed. Counted by calls: with 20 processes on one
    // trace, the parent's end-of-process line was once seen missing (it opens
    // nothing), which the whole-trace check would take for a leak.
    size_t opened = 0;
    for (const TraceCall &c : CallsNamed(b, "FT_Open"))
        opened += c.status == 0;
    EXPECT_EQ(20u, opened);
    EXPECT_EQ(opened, CallsNamed(b, "FT_Close").size());

    // The 18th, beyond the window's list, is found by its serial.
    CliRun one = RunCli(L"test --speed 1M --size 64K --pattern 55 --serial VQ000018 --json " +
                            Quote(b.dir + L"one.jsonl"),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(one.finished);
    EXPECT_EQ(0u, one.code) << one.err;
    records = JsonLines(ReadTextFile(b.dir + L"one.jsonl"));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("0x1022", records[0]["port"]);
    EXPECT_EQ("PASS", records[0]["verdict"]);
}

TEST(CliLine, MoreAdaptersThanItTakesIsSaidAndNothingIsTested)
{
    // The driver reports 300: more than one run takes.
    VdevBench b = MakeVdevBench(L"cli_line_toomany", "speed instant\nlist-count 300\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(4u, run.code) << run.err;
    EXPECT_TRUE(Has(run.err, "the driver lists 300 adapters, more than the 256")) << run.err;
    EXPECT_TRUE(Has(run.err, "nothing was tested")) << run.err;
    EXPECT_TRUE(CallsNamed(b, "FT_Open").empty());
    EXPECT_TRUE(JsonLines(ReadTextFile(json)).empty());

    CliRun list = RunCli(L"list", VdevEnv(b), b.dir);
    ASSERT_TRUE(list.finished);
    EXPECT_EQ(4u, list.code);
    EXPECT_TRUE(Has(list.out, "VQ000003")) << list.out;  // what it can show, it shows
    EXPECT_TRUE(Has(list.err, "only the first are shown")) << list.err;
    // The indices beyond the bench give no details: a few are named, the rest counted.
    EXPECT_TRUE(Has(list.err, "the driver gave no details for index 3 (driver status 2)")) << list.err;
    EXPECT_TRUE(Has(list.err, "the driver gave no details for 245 more indices")) << list.err;
    EXPECT_EQ(10u, Lines(list.err).size()) << list.err;
}

TEST(CliLine, MoreThanSixtyFourRunAtOnceAndAllAreCollected)
{
    // One wait names at most 64 handles: 70 children at once must all be seen ending.
    VdevBench b = MakeVdevBench(L"cli_line_seventy", "speed instant\nadapter\ncount 70\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --config --json " + Quote(json), VdevEnv(b), b.dir, 600000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(70u, records.size());
    for (const nlohmann::json &r : records)
        EXPECT_EQ("CONFIG PASS", r["verdict"]) << r.dump();
    EXPECT_TRUE(Has(run.out, "70 adapters: 70 CONFIG PASS\r\n")) << run.out;
}

TEST(CliLine, LeftOutAdaptersAreNamedWithTheirReasonAndTheRunEndsWithASummary)
{
    VdevBench b = MakeVdevBench(L"cli_line_summary",
                                "speed instant\n"
                                "adapter\n  serial GOOD01\n"
                                "adapter\n  serial CLONE2\n  eeprom fixed\n"
                                "adapter\n  serial BAD03\n  loopback corrupt 100\n"
                                "adapter\n  serial DUAL77\n  type 6\n  id 0403:6010\n"
                                "adapter\n  serial GONE05\n  detail-fail 18\n");
    CliRun run = RunCli(L"test --size 64K", VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.code) << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: not tested: [0x1014 DUAL77] FT2232H: not an FT232R"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: not tested: [0x0000 at driver index 4] adapter: the "
                             "driver gave no details (driver status 18)"))
        << run.err;
    EXPECT_TRUE(Has(run.out,
                    "3 adapters: 1 PASS, 1 SUSPECT, 1 FAIL; not tested: 2 (adapter at driver index "
                    "4: the driver gave no details (driver status 18); FT2232H DUAL77: not an "
                    "FT232R)\r\n"))
        << run.out;
    // The summary is the last line of standard output, after the table.
    std::vector<std::string> out = Lines(run.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(0u, out.back().find("3 adapters: ")) << run.out;
    // The failed baud shows no throughput in the table.
    for (const std::string &line : out) {
        if (Has(line, "BAD03")) {
            EXPECT_TRUE(Has(line, "FAIL")) << line;
        }
    }
}

TEST(CliLine, StatusIsTheFailingDriverStatusInEveryTestMode)
{
    struct Case {
        const char *name;
        const char *adapter;
        const wchar_t *args;
        const char *verdict;
        int status;
    } cases[] = {
        {"restore-auto", "  eeprom restore-fail 12\n", L"test --size 64K", "RESTORE FAIL", 12},
        {"restore-config", "  eeprom restore-fail 12\n", L"test --config", "RESTORE FAIL", 12},
        // Listed as free, then its open refused: taken by another program meanwhile.
        {"busy-config", "  fault FT_Open call 1 status 3\n", L"test --config", "ERROR", 3},
        {"busy-speed", "  fault FT_Open call 1 status 3\n", L"test --speed 1M --size 64K", "ERROR", 3},
        {"pass-config", "", L"test --config", "CONFIG PASS", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("cli_line_status_") + c.name),
                                    std::string("speed instant\nadapter\n") + c.adapter);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(std::wstring(c.args) + L" --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        if (c.verdict)
            EXPECT_EQ(c.verdict, records[0]["verdict"]);
        else
            EXPECT_NE("PASS", records[0]["verdict"]);
        EXPECT_EQ(c.status, records[0]["status"]) << records[0].dump();
    }
}

TEST(CliLine, OutputPathsThatCannotBeUsedAreRefusedBeforeAnyAdapterIsTouched)
{
    VdevBench b = MakeVdevBench(L"cli_line_paths", "speed instant\nadapter\n");
    std::wstring plainFile = b.dir + L"plain.txt";
    ASSERT_TRUE(WriteTextFile(plainFile, "x"));
    // Held open by another program that shares it with nobody.
    std::wstring locked = b.dir + L"locked.csv";
    HANDLE holder = CreateFileW(locked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    std::wstring renamed = b.dir + L"renamed.csv";
    // Ours, but for one field renamed.
    ASSERT_TRUE(WriteTextFile(renamed, "time,station,Lot\r\n"));
    struct Case {
        const char *name;
        std::wstring args;
        std::wstring path;    // named on standard error
        const char *reason;   // in standard error too
    } cases[] = {
        {"csv in a missing folder", L"--csv " + Quote(b.dir + L"no\\r.csv"), b.dir + L"no\\r.csv",
         "ath"},
        {"json is a folder", L"--json " + Quote(b.dir.substr(0, b.dir.size() - 1)),
         b.dir.substr(0, b.dir.size() - 1), "it is a folder"},
        {"log-dir is a file", L"--log-dir " + Quote(plainFile), plainFile, "it is a file"},
        {"log-dir two levels down", L"--log-dir " + Quote(b.dir + L"a\\b"), b.dir + L"a\\b", "ath"},
        {"trace two levels down", L"--driver-trace " + Quote(b.dir + L"c\\d"), b.dir + L"c\\d", "ath"},
        {"csv held by another program", L"--csv " + Quote(locked), locked, "haring violation|another process"},
        {"foreign header", L"--csv " + Quote(renamed), renamed,
         "field 3 is \"Lot\" in the file, \"lot\" in this version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CliRun run = RunCli(L"test --size 64K " + c.args, VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(64u, run.code) << run.err;
        EXPECT_TRUE(Has(run.err, Narrow(c.path))) << run.err;
        // The system's own words (one of them, where Windows and Wine differ).
        std::string reasons = c.reason;
        bool named = false;
        for (size_t at = 0; at != std::string::npos;) {
            size_t bar = reasons.find('|', at);
            named |= Has(run.err, reasons.substr(at, bar == std::string::npos ? bar : bar - at));
            at = bar == std::string::npos ? bar : bar + 1;
        }
        EXPECT_TRUE(named) << run.err;
        EXPECT_TRUE(Has(run.err, "Nothing was tested")) << run.err;
        EXPECT_TRUE(TraceNames(b).empty()) << "the driver was called";
    }
    CloseHandle(holder);
    EXPECT_EQ("time,station,Lot\r\n", ReadTextFile(renamed));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((b.dir + L"a").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((b.dir + L"no").c_str()));
}

TEST(CliLine, ACsvWrittenAgainByASpreadsheetIsStillAppendedTo)
{
    VdevBench b = MakeVdevBench(L"cli_line_bom", "speed instant\nadapter\n");
    std::wstring csv = b.dir + L"r.csv";
    CliRun first = RunCli(L"test --config --csv " + Quote(csv), VdevEnv(b), b.dir);
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(0u, first.code) << first.err;
    // As a spreadsheet saves it: a byte-order mark, LF line ends.
    std::string text = ReadTextFile(csv);
    std::string resaved = "\xEF\xBB\xBF";
    for (char ch : text)
        if (ch != '\r')
            resaved += ch;
    ASSERT_TRUE(WriteTextFile(csv, resaved));
    CliRun again = RunCli(L"test --config --csv " + Quote(csv), VdevEnv(b), b.dir);
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(0u, again.code) << again.err;
    std::vector<std::string> lines = Lines(ReadTextFile(csv));
    ASSERT_EQ(3u, lines.size());  // one header, two rows
    EXPECT_EQ(0u, lines[0].find("\xEF\xBB\xBFtime,"));
    EXPECT_EQ(std::string::npos, lines[2].find("time,"));
    EXPECT_TRUE(Has(lines[2], ",config,,,CONFIG PASS,")) << lines[2];
}

TEST(CliLine, ALotsSerialsFileTestsTheAttachedOnesAndTracesCarryTheWholeCommand)
{
    VdevBench b = MakeVdevBench(L"cli_line_lot",
                                "speed instant\n"
                                "adapter\n  serial LOT00017\n"
                                "adapter\n  serial OTHER\n"
                                "adapter\n  serial LOT02999\n");
    std::string lot = "# lot 42, as the supplier sent it\r\n\r\n";
    for (int i = 0; i < 3000; i++) {
        char serial[16];
        snprintf(serial, sizeof serial, "LOT%05d", i);
        lot += std::string(serial) + "\r\n";
    }
    std::wstring file = b.dir + L"lot.txt";
    ASSERT_TRUE(WriteTextFile(file, lot));
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring trace = b.dir + L"trace";
    CliRun run = RunCli(L"test --speed 1M --size 64K --pattern 55 --serials-file " + Quote(file) +
                            L" --json " + Quote(json) + L" --driver-trace " + Quote(trace),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    EXPECT_TRUE(Has(run.err, "2 of the 3000 serials of the --serials-file are attached")) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size());
    for (const nlohmann::json &r : records)
        EXPECT_NE("OTHER", r["serial"]);
    // Each child's trace names the run's whole command, though no command line
    // could carry it.
    std::string command = VqValue(ReadVqTrace(trace + L"\\enumeration.vqtrace").header, "command");
    EXPECT_GT(command.size(), 32767u);
    EXPECT_TRUE(Has(command, " --serial LOT02999")) << command.substr(0, 200);
    for (const wchar_t *name : {L"\\LOT00017_0x1011.vqtrace", L"\\LOT02999_0x1013.vqtrace"}) {
        VqTrace child = ReadVqTrace(trace + name);
        ASSERT_TRUE(child.found);
        EXPECT_EQ(command, VqValue(child.header, "command"));
        EXPECT_FALSE(child.calls.empty());
    }

    // Past the limit, the limit is named; a file that cannot be read is named with the reason.
    std::string tooMany;
    for (int i = 0; i < 10001; i++)
        tooMany += "S" + std::to_string(i) + "\n";
    ASSERT_TRUE(WriteTextFile(file, tooMany));
    CliRun over = RunCli(L"test --serials-file " + Quote(file), VdevEnv(b), b.dir);
    ASSERT_TRUE(over.finished);
    EXPECT_EQ(64u, over.code);
    EXPECT_TRUE(Has(over.err, "more than 10000 serials")) << over.err;
    CliRun missing = RunCli(L"test --serials-file " + Quote(b.dir + L"none.txt"), VdevEnv(b), b.dir);
    ASSERT_TRUE(missing.finished);
    EXPECT_EQ(64u, missing.code);
    EXPECT_TRUE(Has(missing.err, Narrow(b.dir + L"none.txt"))) << missing.err;
}

TEST(CliLine, ProgressIsTheWholeTestsShareAndQueuedAdaptersWait)
{
    // Real time: 64 KiB of all six patterns at 1 Mbaud takes a few seconds each.
    VdevBench b = MakeVdevBench(L"cli_line_progress",
                                "adapter\n  serial FIRST1\nadapter\n  serial SECOND\n");
    CliRun run = RunCli(L"test --speed 1M --size 64K --jobs 1", VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    EXPECT_TRUE(Has(run.err, "[0x1012 SECOND] waiting")) << run.err;
    EXPECT_TRUE(Has(run.err, "[0x1012 SECOND] started")) << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: 1 of 2 adapters done")) << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: 2 of 2 adapters done")) << run.err;
    // "[0x1011 FIRST1] 37% 1M 0xAA": the percentage of the whole test rises.
    int last = -1, shown = 0;
    for (const std::string &line : LinesStarting(run.err, "[0x1011 FIRST1] ")) {
        int percent = -1;
        char stage[40] = "";
        if (sscanf(line.c_str(), "[0x1011 FIRST1] %d%% %39[^\r]", &percent, stage) != 2)
            continue;
        EXPECT_GE(percent, last) << line;
        EXPECT_LE(percent, 100);
        EXPECT_EQ(0, strncmp(stage, "1M ", 3)) << line;
        last = percent;
        shown++;
    }
    EXPECT_GE(shown, 2) << run.err;
    EXPECT_GT(last, 16) << run.err;  // past the first of six patterns
}

TEST(CliLine, ConventionsOfACommandLineTool)
{
    VdevBench b = MakeVdevBench(L"cli_line_conv", "speed instant\nadapter\n");
    // Values in any case, --option=value.
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --speed=3m --size 64k --pattern aa --json=" + Quote(json), VdevEnv(b),
                        b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("3M", records[0]["test"]);
    EXPECT_EQ("AA", records[0]["pattern"]);

    // Help from -h and /?, on standard output.
    for (const wchar_t *help : {L"-h", L"/?", L"test --help"}) {
        CliRun h = RunCli(help, VdevEnv(b), b.dir);
        ASSERT_TRUE(h.finished);
        EXPECT_EQ(0u, h.code);
        EXPECT_TRUE(Has(h.out, "Usage:")) << h.out;
    }
    // A usage error: the reason and one line pointing to --help, not the whole help.
    CliRun bad = RunCli(L"test --fast", VdevEnv(b), b.dir);
    ASSERT_TRUE(bad.finished);
    EXPECT_EQ(64u, bad.code);
    EXPECT_TRUE(Has(bad.err, "velquor-cli: unknown option: --fast\r\n")) << bad.err;
    EXPECT_TRUE(Has(bad.err, "--help")) << bad.err;
    EXPECT_FALSE(Has(bad.err, "Usage:")) << bad.err;
    EXPECT_EQ(2u, Lines(bad.err).size()) << bad.err;

    // --config leaves size and pattern empty; a relative --log-dir gives an absolute log path;
    // the log starts with its header and every line after carries its time.
    std::wstring csv = b.dir + L"r.csv";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --json cfg.jsonl --csv r.csv --log-dir logs",
                         VdevEnv(b), b.dir, &p, 0, b.dir));
    CliRun cfg = WaitCli(&p, 120000);
    ASSERT_TRUE(cfg.finished);
    EXPECT_EQ(0u, cfg.code) << cfg.err;
    records = JsonLines(ReadTextFile(b.dir + L"cfg.jsonl"));
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0]["size"].is_null()) << records[0].dump();
    EXPECT_EQ("", records[0]["pattern"]);
    EXPECT_TRUE(Has(ReadTextFile(csv), ",config,,,CONFIG PASS,")) << ReadTextFile(csv);
    std::string log = records[0]["log"];
    ASSERT_GT(log.size(), 3u);
    EXPECT_EQ(":\\", log.substr(1, 2)) << log;  // a drive and its root: absolute
    std::vector<std::string> lines = Lines(ReadTextFile(Widen(log)));
    ASSERT_GT(lines.size(), 8u);
    EXPECT_EQ(0u, lines[0].find("velquor-cli ")) << lines[0];
    std::string header;
    size_t body = 0;
    for (; body < lines.size() && !Has(lines[body], "times: UTC"); body++)
        header += lines[body] + "\n";
    for (const char *field : {"station: ", "serial: VQ000001", "port: 0x1011", "test: config",
                              "started: 20"})
        EXPECT_TRUE(Has(header, field)) << field << " in\n" << header;
    for (size_t i = body + 1; i < lines.size(); i++) {
        int h = -1, m = -1, s = -1, ms = -1;
        EXPECT_EQ(4, sscanf(lines[i].c_str(), "%2d:%2d:%2d.%3d ", &h, &m, &s, &ms)) << lines[i];
    }
    EXPECT_TRUE(Has(ReadTextFile(Widen(log)), " CONFIG original MaxPower: 90\r\n"));
}

// What a line engineer reads: a description cut to fit the table says so, the
// count of adapters done speaks of one adapter as one, a mistyped option is
// answered with the one meant, a serial not attached with the ones that are.
TEST(CliLine, TheConsoleSaysWhatWasCutMeantAndAttached)
{
    VdevBench b = MakeVdevBench(L"cli_polish", "speed instant\nadapter\n  serial VQ000003\n"
                                               "  description Virtual FT232R (bad solder)\n"
                                               "adapter\n  serial VQ000004\n  loc 0x2002\n");
    CliRun run = RunCli(L"test --speed 1M --size 64K --pattern 55 --serial VQ000003", VdevEnv(b),
                        b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    EXPECT_TRUE(Has(run.err, "velquor-cli: 1 of 1 adapter done\r\n")) << run.err;
    EXPECT_TRUE(Has(run.out, "  VQ000003      Virtual FT232R (bad sol...  PASS")) << run.out;

    CliRun typo = RunCli(L"test --sizes 64K", VdevEnv(b), b.dir);
    EXPECT_EQ(64u, typo.code);
    EXPECT_TRUE(Has(typo.err, "velquor-cli: unknown option: --sizes (did you mean --size?)\r\n"))
        << typo.err;
    CliRun command = RunCli(L"tset", VdevEnv(b), b.dir);
    EXPECT_EQ(64u, command.code);
    EXPECT_TRUE(Has(command.err, "unknown command: tset (did you mean test?)")) << command.err;

    CliRun absent = RunCli(L"test --serial VQ00003", VdevEnv(b), b.dir);
    EXPECT_EQ(4u, absent.code);
    EXPECT_TRUE(Has(absent.err, "velquor-cli: no attached adapter has serial VQ00003.\r\n"))
        << absent.err;
    EXPECT_TRUE(Has(absent.err, "velquor-cli: attached: VQ000003, VQ000004\r\n")) << absent.err;
    EXPECT_TRUE(Has(absent.err, "nothing was tested")) << absent.err;

    // The help fits a screen and says where the rest is.
    CliRun help = RunCli(L"--help", VdevEnv(b), b.dir);
    EXPECT_EQ(0u, help.code);
    EXPECT_LE(Lines(help.out).size(), 24u) << help.out;
    EXPECT_TRUE(Has(help.out, "GUIDE.md")) << help.out;
}
