// velquor-cli.exe under Wine against the virtual adapters, driven as a production
// line drives it: a command line, records in CSV and JSON Lines files, an exit
// code; Ctrl+C in the middle of the probe; a child process killed mid-run.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"
#include "window/window_ids.h"

namespace {

// RFC 4180 rows: quoted fields with doubled quotes, as a spreadsheet reads them.
std::vector<std::vector<std::string>> CsvRows(const std::string &text)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r') {
        } else if (c == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
        } else {
            field += c;
        }
    }
    if (!rows.back().empty() || !field.empty())
        rows.back().push_back(field);
    else
        rows.pop_back();
    return rows;
}

const nlohmann::json *RecordForPort(const std::vector<nlohmann::json> &records,
                                    const std::string &port)
{
    for (const nlohmann::json &r : records)
        if (r.value("port", "") == port)
            return &r;
    return nullptr;
}

}  // namespace

TEST(CliEndToEnd, DefaultBenchRecordsGenuinePassAndCloneSuspectAndLeavesTheDualChipAlone)
{
    VdevBench b = MakeVdevBench(L"cli_default", "");
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring logs = b.dir + L"logs";
    CliRun run = RunCli(L"test --size 64K --json " + Quote(json) + L" --log-dir " + Quote(logs),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;

    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size());
    const nlohmann::json *genuine = RecordForPort(records, "0x1011");
    const nlohmann::json *clone = RecordForPort(records, "0x1012");
    ASSERT_TRUE(genuine && clone);
    EXPECT_EQ(nullptr, RecordForPort(records, "0x1013"));  // the FT2232H is not tested by default

    EXPECT_EQ("PASS", (*genuine)["verdict"]);
    EXPECT_EQ("WRITABLE", (*genuine)["config"]);
    EXPECT_EQ("", (*genuine)["detail"]);
    EXPECT_EQ("SUSPECT", (*clone)["verdict"]);
    EXPECT_EQ("FIXED / SUSPECT", (*clone)["config"]);
    for (const nlohmann::json *r : {genuine, clone}) {
        EXPECT_EQ("auto", (*r)["test"]);
        EXPECT_EQ(65536, (*r)["size"]);
        EXPECT_EQ("all", (*r)["pattern"]);
        EXPECT_EQ(90, (*r)["original_maxpower"]);
        EXPECT_EQ(0, (*r)["status"]);
        EXPECT_EQ("FT232R", (*r)["chip"]);
        EXPECT_EQ("0403:6001", (*r)["vid_pid"]);
        EXPECT_EQ(20u, (*r)["time"].get<std::string>().size());  // 2026-12-16T20:31:05Z
        ASSERT_EQ(3u, (*r)["bauds"].size());
        uint64_t baud = 1000000;
        for (const nlohmann::json &f : (*r)["bauds"]) {
            EXPECT_EQ(baud, f["baud"].get<uint64_t>());
            EXPECT_EQ(6u * 65536u, f["tx"].get<uint64_t>());
            EXPECT_EQ(f["tx"], f["rx"]);
            EXPECT_EQ(0, f["mismatches"]);
            EXPECT_GT(f["throughput"].get<uint64_t>(), 0u);
            baud += 1000000;
        }
        // The adapter's full log: the window's lines from start to verdict.
        std::string log = ReadTextFile(Widen((*r)["log"].get<std::string>()));
        EXPECT_NE(std::string::npos, log.find("AUTO TEST started.\r\n"));
        EXPECT_NE(std::string::npos, log.find("3000000 baud PASS\r\n"));
        EXPECT_NE(std::string::npos, log.find("AUTO RESULT: "));
    }
    EXPECT_NE(std::string::npos, (*genuine)["log"].get<std::string>().find("VQ000001_0x1011_"));
    EXPECT_TRUE(EepromAsInitial(b, 0));
    EXPECT_TRUE(EepromAsInitial(b, 1));
    EXPECT_TRUE(EepromAsInitial(b, 2));
    EXPECT_TRUE(AllHandlesClosed(b));
    EXPECT_TRUE(ContractBreaches(b).empty());
    // The table on standard output: one row per adapter.
    EXPECT_NE(std::string::npos, run.out.find("0x1011"));
    EXPECT_NE(std::string::npos, run.out.find("0x1012"));
    EXPECT_EQ(std::string::npos, run.out.find("0x1013"));
}

TEST(CliEndToEnd, ExitCodeTellsTheLineWhatHappened)
{
    struct Case {
        const char *name;
        const char *scenario;
        const wchar_t *args;
        DWORD code;
        const char *verdict;  // of the only record, or null when no record is expected
        const char *errText;  // in standard error, or null
    } cases[] = {
        {"pass", "speed instant\nadapter\n", L"test --size 64K", 0, "PASS", nullptr},
        {"fail", "speed instant\nadapter\n  loopback corrupt 1000\n", L"test --speed 1M --size 64K", 1,
         "FAIL", nullptr},
        {"suspect", "speed instant\nadapter\n  eeprom fixed\n", L"test --size 64K", 2, "SUSPECT",
         nullptr},
        {"config-pass", "speed instant\nadapter\n", L"test --config", 0, "CONFIG PASS", nullptr},
        {"restore-fail", "speed instant\nadapter\n  eeprom restore-fail 12\n", L"test --size 64K", 3,
         "RESTORE FAIL", nullptr},
        {"no-adapter", "count 0\n", L"test", 4, nullptr, "no FT232R adapter"},
        {"absent-serial", "speed instant\n", L"test --serial NOPE42", 4, nullptr, "NOPE42"},
        {"usage-size", "", L"test --size 3K", 64, nullptr, "--size"},
        {"usage-option", "", L"test --fast", 64, nullptr, "unknown option"},
        {"usage-command", "", L"qualify", 64, nullptr, "unknown command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("cli_code_") + c.name), c.scenario);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(std::wstring(c.args) + L" --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(c.code, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        if (c.verdict) {
            ASSERT_EQ(1u, records.size());
            EXPECT_EQ(c.verdict, records[0]["verdict"]);
        } else {
            EXPECT_TRUE(records.empty());
            // Nothing was tested: no adapter was opened.
            EXPECT_TRUE(CallsNamed(b, "FT_Open").empty());
        }
        if (c.errText) {
            EXPECT_NE(std::string::npos, run.err.find(c.errText)) << run.err;
        }
        if (c.code == 64) {  // the reason and where to read more, not the whole help
            EXPECT_NE(std::string::npos, run.err.find("velquor-cli --help"));
            EXPECT_EQ(std::string::npos, run.err.find("Usage:"));
        }
        if (c.code == 1) {
            // A FAIL's detail names the first mismatch, and its figures show it.
            EXPECT_NE(std::string::npos, records[0]["detail"].get<std::string>().find("offset 1000"))
                << records[0]["detail"];
            EXPECT_GT(records[0]["bauds"][0]["mismatches"].get<uint64_t>(), 0u);
        }
        EXPECT_TRUE(AllHandlesClosed(b));
    }
}

TEST(CliEndToEnd, TwoAdaptersWithOneSerialAreBothTestedAndCsvAppendsUnderOneHeader)
{
    VdevBench b = MakeVdevBench(L"cli_dup",
                                "speed instant\n"
                                "adapter\n  serial DUP01\n  loc 0x2001\n"
                                "  description Bench \"A\", left\n"
                                "adapter\n  serial DUP01\n  loc 0x2002\n  description =cmd|calc\n"
                                "adapter\n  serial OTHER9\n  loc 0x2003\n");
    std::wstring csv = b.dir + L"records.csv";
    for (int pass = 0; pass < 2; pass++) {
        CliRun run = RunCli(L"test --speed 2M --size 64K --pattern inc --serial DUP01 --csv " + Quote(csv),
                            VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0u, run.code) << run.err;
    }
    std::vector<std::vector<std::string>> rows = CsvRows(ReadTextFile(csv));
    ASSERT_EQ(5u, rows.size());  // one header, two runs of two adapters
    const std::vector<std::string> &header = rows[0];
    ASSERT_GE(header.size(), 35u);
    EXPECT_EQ("time", header[0]);
    EXPECT_EQ("clock_error_ppm", header.back());
    auto column = [&](const char *name) {
        for (size_t i = 0; i < header.size(); i++)
            if (header[i] == name)
                return i;
        ADD_FAILURE() << "no column " << name;
        return size_t(0);
    };
    std::vector<std::string> ports;
    for (size_t i = 1; i < rows.size(); i++) {
        const std::vector<std::string> &row = rows[i];
        ASSERT_EQ(header.size(), row.size());
        EXPECT_EQ("DUP01", row[column("serial")]);
        EXPECT_EQ("PASS", row[column("verdict")]);
        EXPECT_EQ("2M", row[column("test")]);
        EXPECT_EQ("inc", row[column("pattern")]);
        EXPECT_EQ("", row[column("config")]);
        EXPECT_EQ("", row[column("original_maxpower")]);
        EXPECT_EQ("65536", row[column("tx_2m")]);
        EXPECT_EQ("65536", row[column("rx_2m")]);
        EXPECT_EQ("", row[column("tx_1m")]);
        ports.push_back(row[column("port")]);
        if (row[column("port")] == "0x2001") {
            EXPECT_EQ("Bench \"A\", left", row[column("description")]);
        } else {  // a text from the adapter never reaches a spreadsheet as a formula
            EXPECT_EQ("'=cmd|calc", row[column("description")]);
        }
    }
    EXPECT_EQ(2, std::count(ports.begin(), ports.end(), "0x2001"));
    EXPECT_EQ(2, std::count(ports.begin(), ports.end(), "0x2002"));

    // A file whose header is not ours is refused and left exactly as it was.
    std::wstring foreign = b.dir + L"foreign.csv";
    ASSERT_TRUE(WriteTextFile(foreign, "serial,verdict\r\nX,PASS\r\n"));
    CliRun refused = RunCli(L"test --serial DUP01 --csv " + Quote(foreign), VdevEnv(b), b.dir);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(64u, refused.code);
    EXPECT_NE(std::string::npos, refused.err.find("header"));
    EXPECT_EQ("serial,verdict\r\nX,PASS\r\n", ReadTextFile(foreign));
}

TEST(CliEndToEnd, PerBaudFiguresEqualTheWindowSummaryForTheSameScenario)
{
    // Offsets count from each run's purge: the 0x00 run (the third) meets them.
    const char *scenario = "speed instant\nadapter\n  loopback corrupt 5000 5001 9000\n";
    // The window: TEST 1M, 64K, all patterns; its summary on the live results label.
    VdevBench wb = MakeVdevBench(L"cli_vs_window_w", scenario);
    Velquor v;
    ASSERT_TRUE(LaunchVelquor(BinDir(), VdevEnv(wb), &v));
    SendMessageW(Control(v, IDC_SIZE_COMBO), CB_SETCURSEL, 0, 0);     // 64 KiB
    SendMessageW(Control(v, IDC_PATTERN_COMBO), CB_SETCURSEL, 6, 0);  // all
    Click(v, IDC_TEST_1M);
    ASSERT_TRUE(WaitLog(v, L"TEST RESULT: FAIL", 60000));
    ASSERT_TRUE(WaitUntil([&] { return IsEnabled(v, IDC_TEST_1M); }, 10000));
    std::wstring live;
    for (HWND w = GetWindow(v.window, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT))
        if (Text(w).rfind(L"Baud: ", 0) == 0)
            live = Text(w);
    CloseWindow(v);
    DWORD code = 0;
    EXPECT_TRUE(WaitExit(&v, 15000, &code));
    KillVelquor(&v);
    auto figure = [&](const wchar_t *label) {
        size_t at = live.find(label);
        if (at == std::wstring::npos)
            return std::string("missing");
        at += wcslen(label);
        return Narrow(live.substr(at, live.find(L"\r\n", at) - at));
    };

    VdevBench cb = MakeVdevBench(L"cli_vs_window_c", scenario);
    std::wstring json = cb.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --speed 1M --size 64K --json " + Quote(json), VdevEnv(cb), cb.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.code);
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(1u, records[0]["bauds"].size());
    const nlohmann::json &f = records[0]["bauds"][0];
    EXPECT_EQ(figure(L"TX Bytes: "), std::to_string(f["tx"].get<uint64_t>())) << Narrow(live);
    EXPECT_EQ(figure(L"RX Bytes: "), std::to_string(f["rx"].get<uint64_t>()));
    EXPECT_EQ(figure(L"Mismatch: "), std::to_string(f["mismatches"].get<uint64_t>()));
    EXPECT_EQ(figure(L"Timeouts: "), std::to_string(f["timeouts"].get<uint64_t>()));
    EXPECT_NE("0", figure(L"Mismatch: "));
    EXPECT_EQ("FAIL", records[0]["verdict"]);
    EXPECT_NE(std::string::npos, records[0]["detail"].get<std::string>().find("offset"));
}

TEST(CliEndToEnd, AKilledChildGivesErrorAndTheOthersTheirOwnRecords)
{
    VdevBench b = MakeVdevBench(L"cli_kill",
                                "adapter\n  serial KILL01\n  loopback wired\n"
                                "adapter\n  serial KEEP02\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --speed 1M --size 1M --pattern 55 --json " + Quote(json),
                         VdevEnv(b), b.dir, &p));
    // Both children are in their speed runs once two FT_Write calls show in the trace.
    ASSERT_TRUE(WaitUntil([&] { return CallsNamed(b, "FT_Write").size() >= 4; }, 60000));
    std::vector<DWORD> children = CliChildrenOf(p.pid);
    ASSERT_EQ(2u, children.size());
    HANDLE victim = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, children[0]);
    ASSERT_TRUE(victim != nullptr);
    TerminateProcess(victim, 9);
    WaitForSingleObject(victim, 10000);
    CloseHandle(victim);
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(1u, run.code);
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size());
    int errors = 0, passes = 0;
    for (const nlohmann::json &r : records) {
        if (r["verdict"] == "ERROR") {
            errors++;
            EXPECT_NE(std::string::npos, r["detail"].get<std::string>().find("without a result"));
            // The code it was ended with, not 0.
            EXPECT_NE(std::string::npos, r["detail"].get<std::string>().find("(exit code 9)"))
                << r["detail"];
        } else if (r["verdict"] == "PASS") {
            passes++;
            EXPECT_EQ(1048576u, r["bauds"][0]["rx"].get<uint64_t>());
        }
    }
    EXPECT_EQ(1, errors);
    EXPECT_EQ(1, passes);
}

TEST(CliEndToEnd, CtrlCDuringTheTestWriteCancelsAfterTheRestore)
{
    // eeprom-ms holds each program call for 3 s: the break lands while the
    // adapter holds the probe value.
    VdevBench b = MakeVdevBench(L"cli_break", "adapter\n  eeprom-ms 3000\n");
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring logs = b.dir + L"logs";
    // The program gets a console of its own, as in a terminal window; the test
    // attaches to it to press Ctrl+C there, ignoring the event itself.
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --json " + Quote(json) + L" --log-dir " + Quote(logs),
                         VdevEnv(b), b.dir, &p, CREATE_NEW_CONSOLE));
    auto logText = [&] { return FirstLogIn(logs); };
    ASSERT_TRUE(WaitUntil([&] { return logText().find("CONFIG temporary MaxPower probe") !=
                                       std::string::npos; },
                          60000));
    FreeConsole();
    ASSERT_TRUE(AttachConsole(p.pid));
    SetConsoleCtrlHandler(nullptr, TRUE);
    BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
    ASSERT_TRUE(sent);
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(5u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("CANCELLED", records[0]["verdict"]);
    EXPECT_EQ("cancelled by the user", records[0]["detail"]);
    // The console's own words: nothing about a window.
    EXPECT_NE(std::string::npos, run.err.find("cancelling at the user's request")) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find("window")) << run.err;
    EXPECT_EQ("92 90", ProgramValues(b));  // the change in flight was put back
    EXPECT_TRUE(EepromAsInitial(b, 0));
    EXPECT_TRUE(AllHandlesClosed(b));
    EXPECT_TRUE(CallsNamed(b, "FT_Write").empty());  // no speed run began after the cancel
}

TEST(CliEndToEnd, AChildWhoseParentIsKilledPutsTheConfigurationBackAndExits)
{
    // Each write takes 5 s: the orphan is asked about the session's end well
    // inside its change.
    VdevBench b = MakeVdevBench(L"cli_orphan", "adapter\n  eeprom-ms 5000\n");
    std::wstring logs = b.dir + L"logs";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --log-dir " + Quote(logs), VdevEnv(b), b.dir, &p));
    auto logText = [&] { return FirstLogIn(logs); };
    ASSERT_TRUE(WaitUntil([&] { return logText().find("CONFIG temporary MaxPower probe") !=
                                       std::string::npos; },
                          60000));
    std::vector<DWORD> children = CliChildrenOf(p.pid);
    ASSERT_EQ(1u, children.size());
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, children[0]);
    ASSERT_TRUE(child != nullptr);
    TerminateProcess(p.process, 9);  // the line controller kills the batch
    CloseHandle(p.process);
    p.process = nullptr;
    // Nobody holds off the session's end for the change in flight any more but
    // the orphan itself: it opens its own session window and refuses.
    HWND session = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (session = FindProcessWindow(children[0], L"VelquorCliSession")) != nullptr; }, 5000));
    DWORD_PTR answer = 1;
    ASSERT_TRUE(SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(0u, answer);
    // The orphan finishes the change in flight, cancels the rest and ends.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
    CloseHandle(child);
    EXPECT_EQ("92 90", ProgramValues(b));
    EXPECT_TRUE(EepromAsInitial(b, 0));
    EXPECT_TRUE(AllHandlesClosed(b));
    EXPECT_TRUE(CallsNamed(b, "FT_Write").empty());
    EXPECT_NE(std::string::npos, logText().find("TEST RESULT: CANCELLED."));
}
