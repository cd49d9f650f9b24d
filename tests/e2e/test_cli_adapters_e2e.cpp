// velquor-cli under Wine against adapters a line meets on a bad day: one another
// program holds, ones whose texts carry line ends and terminal escapes (in every
// line a run and `history` print, and in the log files), two that are listed
// identically, a log folder that cannot be made, and a controller that reads
// the run's output through a pipe.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"
#include "tests/vdev/vdev_lib.h"

namespace {

const char kInUseDetail[] = "in use by another program: not tested";
const char kTwinsDetail[] = "cannot be told apart: test them one at a time";

std::vector<nlohmann::json> Records(const std::wstring &json)
{
    return JsonLines(ReadTextFile(json));
}

const nlohmann::json *RecordWith(const std::vector<nlohmann::json> &records, const char *key,
                                 const std::string &value)
{
    for (const nlohmann::json &r : records)
        if (r.value(key, "") == value)
            return &r;
    return nullptr;
}

// No byte that would steer a terminal: C0 controls other than the line ends, and
// DEL. (C1 controls arrive as UTF-8 and are checked by the unit table.)
bool HasNoControls(const std::string &text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7F)
            return false;
    return true;
}

// Writes a serial number into adapter 0's EEPROM through the virtual library in
// this process; the state file carries it to every process that loads it later.
void WriteEepromSerial(const VdevBench &b, const std::string &serial)
{
    UseVdevInProcess(b);
    VdevLib lib;
    ASSERT_TRUE(LoadVdevFrom(BinDir() + L"ftd2xx.dll", &lib));
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    char manufacturer[64] = "", manufacturerId[32] = "", description[128] = "", serialNumber[64] = "";
    FT_PROGRAM_DATA data;
    std::memset(&data, 0, sizeof data);
    data.Signature2 = 0xFFFFFFFFu;
    data.Version = 2;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturerId;
    data.Description = description;
    data.SerialNumber = serialNumber;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, &data));
    ASSERT_LT(serial.size(), sizeof serialNumber);
    std::strcpy(serialNumber, serial.c_str());
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, &data));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    UnloadVdev(&lib);
    ClearVdevInProcess();
}

std::vector<std::string> SignalsOf(const nlohmann::json &record)
{
    std::vector<std::string> out;
    for (const nlohmann::json &s : record["signals"])
        out.push_back(s.get<std::string>());
    return out;
}

DWORD WINAPI ReadToEnd(void *pipe)
{
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(pipe), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    return 0;
}

}  // namespace

TEST(CliAdapters, AnAdapterAnotherProgramHoldsIsListedAndRecordedNeverSkipped)
{
    VdevBench b = MakeVdevBench(L"cli_held", "speed instant\nadapter\nadapter\n  busy\n");

    CliRun list = RunCli(L"list", VdevEnv(b), b.dir);
    ASSERT_TRUE(list.finished);
    EXPECT_EQ(0u, list.code) << list.err;
    EXPECT_NE(std::string::npos, list.out.find("VQ000001"));
    EXPECT_NE(std::string::npos, list.out.find("(in use by another program)")) << list.out;

    CliRun listJson = RunCli(L"list --json", VdevEnv(b), b.dir);
    ASSERT_TRUE(listJson.finished);
    std::vector<nlohmann::json> listed = JsonLines(listJson.out);
    ASSERT_EQ(2u, listed.size()) << listJson.out;
    EXPECT_EQ(false, listed[0]["in_use"]);
    EXPECT_EQ(true, listed[1]["in_use"]);
    EXPECT_EQ("", listed[1]["serial"]);

    std::wstring json = b.dir + L"records.jsonl";
    CliRun run = RunCli(L"test --size 64K --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.code) << run.err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(2u, records.size());
    const nlohmann::json *tested = RecordWith(records, "serial", "VQ000001");
    const nlohmann::json *held = RecordWith(records, "detail", kInUseDetail);
    ASSERT_TRUE(tested && held);
    EXPECT_EQ("PASS", (*tested)["verdict"]);
    EXPECT_EQ("ERROR", (*held)["verdict"]);
    EXPECT_EQ("0x0000", (*held)["port"]);
    EXPECT_TRUE((*held)["bauds"].empty());
    EXPECT_NE(std::string::npos, run.err.find(kInUseDetail)) << run.err;
    EXPECT_NE(std::string::npos, run.out.find(kInUseDetail)) << run.out;
    EXPECT_TRUE(TraceMarkers(b, "BUSY").empty()) << "a held adapter is never opened";

    // A serial that is not listed, while an adapter is listed without its serial.
    CliRun absent = RunCli(L"test --serial NOPE42", VdevEnv(b), b.dir);
    ASSERT_TRUE(absent.finished);
    EXPECT_EQ(4u, absent.code);
    EXPECT_NE(std::string::npos, absent.err.find("in use by another program")) << absent.err;
    EXPECT_NE(std::string::npos, absent.err.find("may be NOPE42")) << absent.err;
    EXPECT_TRUE(AllHandlesClosed(b));
}

TEST(CliAdapters, AnOpenRefusedWithThreeIsNotTestedInEveryModeAndStatusesSayWhatTheyMean)
{
    struct Case {
        const char *name;
        const char *scenario;
        const wchar_t *args;
        DWORD code;
        const char *verdict;
        uint32_t status;
        const char *detail;
    } cases[] = {
        {"auto", "speed instant\nadapter\n  open-fail 3\n", L"test --size 64K", 1, "ERROR", 3, kInUseDetail},
        {"config", "speed instant\nadapter\n  open-fail 3\n", L"test --config", 1, "ERROR", 3, kInUseDetail},
        {"speed", "speed instant\nadapter\n  open-fail 3\n", L"test --speed 1M --size 64K", 1, "ERROR", 3,
         kInUseDetail},
        // Held by another process that opened it after the list was made.
        {"held", "speed instant\nadapter\n  fault FT_Open call 1 status 3\n", L"test --speed 2M --size 64K",
         1, "ERROR", 3, kInUseDetail},
        // Any other refusal is a failed open, and says what its status means.
        {"unplugged", "speed instant\nadapter\n  open-fail 4\n", L"test --speed 1M --size 64K", 1, "FAIL", 4,
         "driver status 4 (input/output error, often unplugged)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("cli_open3_") + c.name), c.scenario);
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring logs = b.dir + L"logs";
        CliRun run = RunCli(std::wstring(c.args) + L" --json " + Quote(json) + L" --log-dir " + Quote(logs),
                            VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(c.code, run.code) << run.err;
        std::vector<nlohmann::json> records = Records(json);
        ASSERT_EQ(1u, records.size());
        const nlohmann::json &r = records[0];
        EXPECT_EQ(c.verdict, r["verdict"]);
        EXPECT_EQ(c.status, r["status"].get<uint32_t>());
        EXPECT_EQ(c.detail, r["detail"]);
        if (c.status == 3) {
            EXPECT_EQ("", r["config"]);
            EXPECT_TRUE(r["bauds"].empty());
        }
        EXPECT_NE(std::string::npos, run.err.find(c.detail)) << run.err;
        // The log file gives the open's status its meaning too.
        std::string log = ReadTextFile(Widen(r["log"].get<std::string>()));
        if (std::string(c.name) == "config") {
            EXPECT_NE(std::string::npos, log.find("CONFIG open D2XX status: 3 (in use or not opened)\r\n"))
                << log;
        }
        EXPECT_TRUE(EepromAsInitial(b, 0));
    }
}

TEST(CliAdapters, AdapterTextNeverSteersTheRunOrTheConsole)
{
    // A description full of terminal escapes, a serial with a tab in it.
    const std::string description = "\x1b[2J\x1b]0;pwned\x07" "Evil\x1b[31m";
    const std::string serial = "AB\tCD";
    // A second adapter of another chip is left out: its serial, with an escape in
    // it, is named on standard error and in the summary line.
    VdevBench b = MakeVdevBench(L"cli_text", "speed instant\nadapter\n  serial " + serial +
                                                 "\n  description " + description +
                                                 "\nadapter\n  type 6\n  serial DU\x1b[2JAL\n");
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring csv = b.dir + L"r.csv";
    CliRun list = RunCli(L"list", VdevEnv(b), b.dir);
    ASSERT_TRUE(list.finished);
    EXPECT_TRUE(HasNoControls(list.out)) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("\\x1b[2J\\x1b]0;pwned\\x07Evil")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("AB\\x09CD")) << list.out;

    CliRun run = RunCli(L"test --size 64K --pattern 55 --json " + Quote(json) + L" --csv " + Quote(csv),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    EXPECT_TRUE(HasNoControls(run.out)) << run.out;
    EXPECT_TRUE(HasNoControls(run.err)) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("\\x1b[2J")) << run.out;
    EXPECT_NE(std::string::npos, run.err.find("[0x1011 AB\\x09CD] PASS")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("DU\\x1b[2JAL] FT2232H: not an FT232R")) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("(FT2232H DU\\x1b[2JAL: not an FT232R)")) << run.out;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(1u, records.size());
    // The record keeps the exact texts, escaped as JSON and as CSV.
    EXPECT_EQ(description, records[0]["description"]);
    EXPECT_EQ(serial, records[0]["serial"]);
    EXPECT_EQ("PASS", records[0]["verdict"]);
    ASSERT_EQ(3u, records[0]["bauds"].size());
    for (const nlohmann::json &f : records[0]["bauds"]) {
        EXPECT_EQ(65536u, f["tx"].get<uint64_t>());
        EXPECT_EQ(65536u, f["rx"].get<uint64_t>());
    }
    std::string rows = ReadTextFile(csv);
    EXPECT_NE(std::string::npos, rows.find("," + description + ",")) << rows;
}

// Every line a run prints about an adapter shows its texts visibly: the waiting
// and started lines of --jobs, progress, verdicts, the table, the log file's
// header; and `history` shows a record's texts the same way, whoever wrote the
// record.
TEST(CliAdapters, AdapterAndRecordTextIsShownAsTextInEveryLineAndLog)
{
    const std::string evilSerial = "EV\x1b[2JIL";
    const std::string shownEvil = "EV\\x1b[2JIL";
    const std::string bellSerial = "TW\x07O\x1b[1;1H";
    const std::string shownBell = "TW\\x07O\\x1b[1;1H";
    VdevBench b = MakeVdevBench(L"cli_text_lines", "speed instant\nadapter\n  serial " + evilSerial +
                                                       "\n  description \x1b]0;pwned\x07" "Desc\x1b[31m"
                                                       "\nadapter\n  serial " + bellSerial + "\n");
    std::wstring history = b.dir + L"history.jsonl";
    for (const wchar_t *jobs : {L" --jobs 1", L""}) {
        SCOPED_TRACE(Narrow(jobs));
        std::wstring json = b.dir + L"r.jsonl";
        DeleteFileW(json.c_str());
        CliRun run = RunCli(L"test --size 64K --pattern 55 --json " + Quote(json) + L" --log-dir " +
                                Quote(b.dir + L"logs") + jobs,
                            VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0u, run.code) << run.err;
        EXPECT_TRUE(HasNoControls(run.out)) << run.out;
        EXPECT_TRUE(HasNoControls(run.err)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("[0x1011 " + shownEvil + "] PASS\r\n")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("[0x1012 " + shownBell + "] PASS\r\n")) << run.err;
        if (jobs[0]) {
            EXPECT_NE(std::string::npos, run.err.find("[0x1012 " + shownBell + "] waiting\r\n")) << run.err;
            EXPECT_NE(std::string::npos, run.err.find("[0x1012 " + shownBell + "] started\r\n")) << run.err;
        }
        std::vector<nlohmann::json> records = Records(json);
        ASSERT_EQ(2u, records.size());
        for (const nlohmann::json &r : records) {
            // The record keeps the exact text; its log shows it.
            const std::string serial = r["serial"];
            EXPECT_TRUE(serial == evilSerial || serial == bellSerial) << serial;
            std::string log = ReadTextFile(Widen(r["log"].get<std::string>()));
            ASSERT_NE("", log);
            EXPECT_TRUE(HasNoControls(log)) << log;
            EXPECT_NE(std::string::npos,
                      log.find("\r\nserial: " + (serial == evilSerial ? shownEvil : shownBell) + "\r\nport: 0x10"))
                << log;
        }
        // A record as another program may have left it: texts with escapes in
        // every field the history's table shows.
        const nlohmann::json *evil = RecordWith(records, "serial", evilSerial);
        ASSERT_TRUE(evil);
        nlohmann::json forged = *evil;
        forged["record_id"] = "0123456789abcdef0123456789abcdef";
        forged["station"] = "ST\x1b[7m";
        forged["lot"] = "L\x1b[5mOT";
        forged["verdict"] = "FAIL\x1b[0m";
        forged["detail"] = "\x1b]0;pwned\x07" "first mismatch\r\nR\tPASS";
        WriteTextFile(history, forged.dump() + "\n" + evil->dump() + "\n");
    }
    CliRun shown = RunCli(L"history --serial " + Widen(evilSerial) + L" --from " + Quote(history), VdevEnv(b),
                          b.dir);
    ASSERT_TRUE(shown.finished);
    EXPECT_EQ(0u, shown.code) << shown.err;
    EXPECT_TRUE(HasNoControls(shown.out)) << shown.out;
    EXPECT_EQ(3u, Lines(shown.out).size()) << shown.out;  // the header and two rows
    for (const char *visible : {"ST\\x1b[7m", "L\\x1b[5mOT", "FAIL\\x1b[0m",
                                "\\x1b]0;pwned\\x07first mismatch\\x0d\\x0aR\\x09PASS\r\n"})
        EXPECT_NE(std::string::npos, shown.out.find(visible)) << visible << " in " << shown.out;
    CliRun none = RunCli(L"history --serial NO\x1b[2JNE --from " + Quote(history), VdevEnv(b), b.dir);
    ASSERT_TRUE(none.finished);
    EXPECT_EQ(1u, none.code) << none.err;
    EXPECT_TRUE(HasNoControls(none.err)) << none.err;
    EXPECT_NE(std::string::npos, none.err.find("no record of serial NO\\x1b[2JNE.")) << none.err;
}

// The line that names a record it could not write names the adapter by its
// serial, shown as text.
TEST(CliAdapters, ARecordThatCannotBeWrittenIsNamedWithTheSerialShown)
{
    VdevBench b = MakeVdevBench(L"cli_text_lost", "adapter\n  serial LO\x1b[2JST\n  eeprom-ms 1500\n");
    std::wstring json = b.dir + L"r.jsonl", logs = b.dir + L"logs";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --json " + Quote(json) + L" --log-dir " + Quote(logs),
                         VdevEnv(b), b.dir, &p));
    // Once the test runs, another program holds the file without sharing.
    ASSERT_TRUE(WaitUntil([&] { return !FilesIn(logs).empty(); }, 60000));
    HANDLE held = HoldUnshared(json, 10000);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    CliRun run = WaitCli(&p, 120000);
    CloseHandle(held);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(74u, run.code) << run.err;
    EXPECT_TRUE(HasNoControls(run.err)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("the record of adapter LO\\x1b[2JST at port 0x1011 (")) << run.err;
}

TEST(CliAdapters, AForgedSerialInTheEepromStartsNoProtocolLine)
{
    // The configuration read carries a serial other than the one listed, so the
    // probe names it in a log line: once harmless, once with line ends and tabs
    // that spell a baud's figures and a passing result.
    struct Run {
        std::string verdict, detail, config;
        size_t bauds;
        std::string log;
    };
    auto runWith = [](const char *name, const std::string &eepromSerial) {
        Run out;
        VdevBench b = MakeVdevBench(Widen(std::string("cli_forged_") + name), "speed instant\nadapter\n");
        WriteEepromSerial(b, eepromSerial);
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring logs = b.dir + L"logs";
        CliRun run = RunCli(L"test --config --json " + Quote(json) + L" --log-dir " + Quote(logs), VdevEnv(b),
                            b.dir);
        EXPECT_TRUE(run.finished);
        EXPECT_TRUE(HasNoControls(run.err)) << run.err;
        std::vector<nlohmann::json> records = Records(json);
        EXPECT_EQ(1u, records.size());
        if (records.size() != 1)
            return out;
        out.verdict = records[0]["verdict"];
        out.detail = records[0]["detail"];
        out.config = records[0]["config"];
        out.bauds = records[0]["bauds"].size();
        out.log = ReadTextFile(Widen(records[0]["log"].get<std::string>()));
        return out;
    };
    Run plain = runWith("plain", "OTHER1");
    Run forged = runWith("forged", "X\nB\t3000000\t9\t9\t0\t0\t9\nR\tPASS\t0\t");
    ASSERT_NE("", plain.verdict);
    EXPECT_NE("PASS", plain.verdict);
    EXPECT_EQ(plain.verdict, forged.verdict);
    EXPECT_EQ(plain.detail, forged.detail);
    EXPECT_EQ(plain.config, forged.config);
    EXPECT_EQ(0u, plain.bauds);
    EXPECT_EQ(0u, forged.bauds) << "a forged baud line reached the record";
    EXPECT_NE(std::string::npos, plain.log.find("serial number \"OTHER1\"")) << plain.log;
    EXPECT_NE(std::string::npos,
              forged.log.find("serial number \"X\\x0aB\\x093000000\\x099\\x099\\x090\\x090\\x099\\x0aR\\x09PASS\\x090\\x09\""))
        << forged.log;
}

TEST(CliAdapters, ALogFolderThatCannotBeMadeIsAUsageError)
{
    VdevBench b = MakeVdevBench(L"cli_logdir", "speed instant\nadapter\n");
    std::wstring file = b.dir + L"plain.txt";
    WriteTextFile(file, "not a folder");
    for (const std::wstring &folder : {b.dir + L"missing\\two\\levels", file}) {
        CliRun run = RunCli(L"test --log-dir " + Quote(folder), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(64u, run.code) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("--log-dir")) << run.err;
        EXPECT_TRUE(ReadTrace(b).empty()) << "no driver call before the usage error";
    }
}

TEST(CliAdapters, TwinsAreToldApartByTheirPlaceOrRefusedWhenItMoves)
{
    const std::string twins = "adapter\n  serial DUP1\n  loc 0\n"
                              "adapter\n  serial DUP1\n  loc 0\n  loopback open\n";
    struct Case {
        const char *name;
        std::string scenario;
        const wchar_t *args;
    } stable[] = {
        {"together", "speed instant\n" + twins, L"test --speed 1M --size 64K"},
        {"one_by_one", "speed instant\n" + twins, L"test --speed 1M --size 64K --jobs 1"},
        {"named", "speed instant\n" + twins, L"test --speed 1M --size 64K --serial DUP1 --serial DUP1"},
    };
    for (const Case &c : stable) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("cli_twins_") + c.name), c.scenario);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(std::wstring(c.args) + L" --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(1u, run.code) << run.err;
        std::vector<nlohmann::json> records = Records(json);
        ASSERT_EQ(2u, records.size()) << run.err;
        // The wired twin passes and the open one fails: each was tested, once.
        EXPECT_TRUE(RecordWith(records, "verdict", "PASS")) << run.err;
        EXPECT_TRUE(RecordWith(records, "verdict", "FAIL")) << run.err;
        int opened = 0;
        for (const TraceCall &call : CallsNamed(b, "FT_Open"))
            opened += call.status == FT_OK;
        EXPECT_EQ(2, opened);
        EXPECT_TRUE(AllHandlesClosed(b));
    }

    // The list changes between the parent's two looks: the twins' order cannot be
    // trusted, so neither is tested (and neither is opened).
    VdevBench b = MakeVdevBench(L"cli_twins_moved", "speed instant\nrelist after 2 order 2 0 1\n" + twins +
                                                        "adapter\n  serial OTHER\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --speed 1M --size 64K --serial DUP1 --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.code) << run.err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(2u, records.size()) << run.err;
    for (const nlohmann::json &r : records) {
        EXPECT_EQ("DUP1", r["serial"]);
        EXPECT_EQ("ERROR", r["verdict"]);
        EXPECT_EQ(kTwinsDetail, r["detail"]);
    }
    EXPECT_TRUE(CallsNamed(b, "FT_Open").empty());
}

// Twins on a host that reports no port are two adapters to every part of the
// run: each has its own log file and trace, named by its place in the driver's
// list, and both carry the signal that their serial is on another adapter.
TEST(CliAdapters, TwinsAreTwoAdaptersToTheSignalsTheLogsAndTheTraces)
{
    VdevBench b = MakeVdevBench(L"cli_twins_files", "speed instant\n"
                                                    "adapter\n  serial DUP1\n  loc 0\n"
                                                    "adapter\n  serial DUP1\n  loc 0\n  loopback open\n");
    std::wstring json = b.dir + L"r.jsonl", logs = b.dir + L"logs", traces = b.dir + L"traces";
    CliRun run = RunCli(L"test --speed 1M --size 64K --json " + Quote(json) + L" --log-dir " + Quote(logs) +
                            L" --driver-trace " + Quote(traces),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.code) << run.err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(2u, records.size()) << run.err;
    const std::vector<std::string> shared = {"serial shared with 1 other adapter"};
    for (const nlohmann::json &r : records)
        EXPECT_EQ(shared, SignalsOf(r)) << r.dump();
    size_t at = 0;
    int signalLines = 0;
    while ((at = run.out.find("signals: serial shared with 1 other adapter\r\n", at)) != std::string::npos) {
        signalLines++;
        at++;
    }
    EXPECT_EQ(2, signalLines) << run.out;
    // One log each, named by the twin's driver index, and each log is whole.
    std::vector<std::string> logNames = FilesIn(logs);
    ASSERT_EQ(2u, logNames.size());
    EXPECT_EQ(0u, logNames[0].find("DUP1_0x0000_index0_")) << logNames[0];
    EXPECT_EQ(0u, logNames[1].find("DUP1_0x0000_index1_")) << logNames[1];
    EXPECT_NE(records[0]["log"], records[1]["log"]);
    for (const nlohmann::json &r : records) {
        std::string log = ReadTextFile(Widen(r["log"].get<std::string>()));
        EXPECT_EQ(0u, log.find("velquor-cli ")) << log;
        EXPECT_NE(std::string::npos, log.find("\r\nserial: DUP1\r\nport: 0x0000\r\n")) << log;
        EXPECT_EQ(log.find(" adapter log\r\n"), log.rfind(" adapter log\r\n")) << "one header: " << log;
    }
    // One trace each, beside the listing's and the records.
    std::vector<std::string> traceNames = FilesIn(traces);
    EXPECT_EQ((std::vector<std::string>{"DUP1_0x0000_index0.vqtrace", "DUP1_0x0000_index1.vqtrace",
                                        "enumeration.vqtrace", "records.jsonl"}),
              traceNames);
    for (const char *name : {"DUP1_0x0000_index0.vqtrace", "DUP1_0x0000_index1.vqtrace"}) {
        std::string trace = ReadTextFile(traces + L"\\" + Widen(name));
        EXPECT_EQ(0u, trace.find("vqtrace 1")) << name;
        EXPECT_EQ(0u, trace.rfind("vqtrace 1")) << name << ": one header";
        EXPECT_NE(std::string::npos, trace.find("FT_Open")) << name;
    }
}

TEST(CliAdapters, AControllerReadingThroughAPipeSeesTheEndSoonAfterTheRunEnds)
{
    // The child sits inside a slow configuration write; the run is ended under it
    // (as a line controller's time limit ends it). The controller's pipe must not
    // stay open in the child that lingers to finish its restore.
    VdevBench b = MakeVdevBench(L"cli_pipe", "speed instant\nadapter\n  eeprom-ms 15000\n");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring exe = BinDir() + L"velquor-cli.exe";
    std::wstring cmd = Quote(exe) + L" test --config";
    std::wstring env = BuildEnvironment(VdevEnv(b));
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               &env[0], BinDir().c_str(), &si, &pi));
    CloseHandle(writeEnd);
    CloseHandle(nul);
    CloseHandle(pi.hThread);

    // Wait until the child is inside the configuration write (its first read done).
    bool inside = WaitUntil([&] { return !CallsNamed(b, "FT_EE_Read").empty(); }, 60000);
    ASSERT_TRUE(inside);
    Sleep(500);
    std::vector<DWORD> children = CliChildrenOf(pi.dwProcessId);
    ASSERT_EQ(1u, children.size());
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
    WaitForSingleObject(pi.hProcess, 10000);
    LONGLONG ended = NowTicks();
    CloseHandle(pi.hProcess);

    // Read to the end of the pipe, in a thread so the wait has a bound.
    HANDLE thread = CreateThread(nullptr, 0, ReadToEnd, readEnd, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    bool sawEnd = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    double afterExitMs = MsSince(ended);
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, children[0]);
    bool childAlive = child && WaitForSingleObject(child, 0) == WAIT_TIMEOUT;
    EXPECT_TRUE(sawEnd) << "the pipe stayed open after velquor-cli ended";
    EXPECT_TRUE(childAlive) << "the case needs a child that outlives the run";
    EXPECT_LT(afterExitMs, 10000.0);
    // The child finishes its restore on its own; wait for it before the bench goes.
    if (child) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 120000));
        CloseHandle(child);
    }
    if (!sawEnd)
        CancelSynchronousIo(thread);
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    CloseHandle(readEnd);
    EXPECT_TRUE(EepromAsInitial(b, 0));
}
