// What a batch shows that one adapter cannot, end to end: velquor-cli tests a
// bench holding one serial on two adapters, a serial on the known-shared list,
// an empty serial and adapters whose configuration fails in use; the records,
// logs and table carry the signals; `report` turns those records (and a history
// from another station) into a page whose figures equal the records.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/report_page.h"
#include "tests/support/vdev.h"

namespace {

const nlohmann::json *BySerialAndPort(const std::vector<nlohmann::json> &records,
                                      const std::string &serial, const std::string &port)
{
    for (const nlohmann::json &r : records)
        if (r.value("serial", "?") == serial && r.value("port", "") == port)
            return &r;
    return nullptr;
}

std::vector<std::string> SignalsOf(const nlohmann::json &r)
{
    std::vector<std::string> out;
    for (const nlohmann::json &s : r["signals"])
        out.push_back(s.get<std::string>());
    return out;
}

bool Has(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

void WriteWholeFile(const std::wstring &path, const std::string &text)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    DWORD written = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    ASSERT_EQ(text.size(), written);
}

// The header velquor-cli starts an adapter's log with, for serial.
std::string LogHeader(const std::string &serial)
{
    return "velquor-cli 1.0.0 adapter log\r\nstation: ST-OLD\r\nserial: " + serial +
           "\r\nport: 0x3001\r\ntest: auto, size 262144 bytes, pattern all\r\n"
           "started: 2026-11-02T08:58:40Z\r\ntimes: UTC\r\n";
}

// What the page shows under the record of serial as its log: from the log
// row after the serial's cell in the table of those that did not pass to the
// row's end.
std::string LogRowOf(const std::string &page, const std::string &serial)
{
    size_t at = page.find("<td>" + serial + "</td>", page.find("id=\"not-passed-table\""));
    if (at == std::string::npos)
        return "<no row for " + serial + ">";
    at = page.find("class=\"logrow\"", at);
    if (at == std::string::npos)
        return "<no log row for " + serial + ">";
    return page.substr(at, page.find("</tr>", at) - at);
}

const char kBench[] =
    "speed instant\n"
    "adapter\n  serial DUP01\n  loc 0x2001\n"
    "adapter\n  serial DUP01\n  loc 0x2002\n"
    "adapter\n  serial A50285BI\n  loc 0x2003\n"
    "adapter\n  eeprom-serial-empty\n  loc 0x2004\n"
    "adapter\n  serial INV001\n  loc 0x2005\n"
    "  eeprom-field InvertTXD 1\n  eeprom-field InvertRXD 1\n  eeprom-field InvertRTS 1\n"
    "adapter\n  serial NOSER1\n  loc 0x2006\n"
    "  eeprom-field SerNumEnableR 0\n  eeprom-field ProductId 0x6015\n";

}  // namespace

TEST(BatchSignals, RecordsLogsAndTableNameSharedSerialsAndConfigurationThatFailsInUse)
{
    VdevBench b = MakeVdevBench(L"batch_signals", kBench);
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring logs = b.dir + L"logs";
    CliRun run = RunCli(L"test --size 64K --pattern 55 --json " + Quote(json) + L" --log-dir " +
                            Quote(logs),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;  // CHECK CONFIG, no FAIL
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(6u, records.size());

    const nlohmann::json *dup1 = BySerialAndPort(records, "DUP01", "0x2001");
    const nlohmann::json *dup2 = BySerialAndPort(records, "DUP01", "0x2002");
    const nlohmann::json *listed = BySerialAndPort(records, "A50285BI", "0x2003");
    const nlohmann::json *empty = BySerialAndPort(records, "", "0x2004");
    const nlohmann::json *inverted = BySerialAndPort(records, "INV001", "0x2005");
    const nlohmann::json *noSerial = BySerialAndPort(records, "NOSER1", "0x2006");
    ASSERT_TRUE(dup1 && dup2 && listed && empty && inverted && noSerial);

    for (const nlohmann::json *r : {dup1, dup2}) {
        EXPECT_EQ("PASS", (*r)["verdict"]);
        EXPECT_EQ((std::vector<std::string>{"serial shared with 1 other adapter"}), SignalsOf(*r));
    }
    EXPECT_EQ("PASS", (*listed)["verdict"]);
    EXPECT_EQ((std::vector<std::string>{"serial on the known-shared list"}), SignalsOf(*listed));
    EXPECT_TRUE(Has(SignalsOf(*empty), "empty serial"));

    // Both data lines inverted: the loopback passes, the verdict is CHECK CONFIG.
    EXPECT_EQ("CHECK CONFIG", (*inverted)["verdict"]);
    EXPECT_EQ("WRITABLE", (*inverted)["config"]);
    EXPECT_EQ("configuration: TXD and RXD inverted", (*inverted)["detail"]);
    EXPECT_EQ((std::vector<std::string>{"TXD and RXD inverted", "RTS inverted"}), SignalsOf(*inverted));
    for (const nlohmann::json &f : (*inverted)["bauds"])
        EXPECT_EQ(0, f["mismatches"]);
    std::string log = ReadTextFile(Widen((*inverted)["log"].get<std::string>()));
    EXPECT_NE(std::string::npos, log.find("CONFIG CHECK: TXD and RXD are both inverted: the loopback "
                                          "cancels that out, but a real device will not understand "
                                          "the adapter.\r\n"));
    EXPECT_NE(std::string::npos, log.find("CONFIG CHECK: RTS inverted: "));
    EXPECT_NE(std::string::npos, log.find("AUTO RESULT: CHECK CONFIG - loopback passed, but TXD and "
                                          "RXD are both inverted (see CONFIG CHECK).\r\n"));

    // The other findings are signals and log lines; the verdict stays PASS.
    EXPECT_EQ("PASS", (*noSerial)["verdict"]);
    EXPECT_EQ((std::vector<std::string>{"serial number disabled",
                                        "VID/PID 0403:6015 differs from the listing 0403:6001"}),
              SignalsOf(*noSerial));
    log = ReadTextFile(Widen((*noSerial)["log"].get<std::string>()));
    EXPECT_NE(std::string::npos, log.find("CONFIG CHECK: serial number disabled: "));
    EXPECT_NE(std::string::npos, log.find("CONFIG CHECK: VID/PID 0403:6015 in the configuration "
                                          "differs from the listing 0403:6001"));
    // A clean adapter's log names nothing.
    EXPECT_EQ(std::string::npos,
              ReadTextFile(Widen((*dup1)["log"].get<std::string>())).find("CONFIG CHECK"));

    // The review reads only what the probe read: three reads and two writes per
    // probed adapter, one read for the adapter whose empty serial stops the probe.
    EXPECT_EQ(5u * 3u + 1u, CallsNamed(b, "FT_EE_Read").size());
    EXPECT_EQ(5u * 2u, CallsNamed(b, "FT_EE_Program").size());
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(EepromAsInitial(b, i)) << i;

    // The table shows the signals under their adapter's row.
    EXPECT_NE(std::string::npos, run.out.find("signals: TXD and RXD inverted; RTS inverted\r\n"));
    EXPECT_NE(std::string::npos, run.out.find("signals: serial on the known-shared list\r\n"));

    // The stand-alone configuration test judges the same way.
    std::wstring configJson = b.dir + L"config.jsonl";
    run = RunCli(L"test --config --serial INV001 --json " + Quote(configJson), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;
    records = JsonLines(ReadTextFile(configJson));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("CHECK CONFIG", records[0]["verdict"]);
    EXPECT_EQ("configuration: TXD and RXD inverted", records[0]["detail"]);
    EXPECT_TRUE(Has(SignalsOf(records[0]), "TXD and RXD inverted"));
}

TEST(BatchReport, PageFromARunAndAHistoryCountsWhatTheRecordsHold)
{
    VdevBench b = MakeVdevBench(L"batch_report", kBench);
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring logs = b.dir + L"logs";
    CliRun run = RunCli(L"test --size 64K --pattern 55 --json " + Quote(json) + L" --log-dir " +
                            Quote(logs),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(6u, records.size());

    // A history from another station: NOSER1 seen there last month on another
    // adapter, with a description that tries to be markup, and a line that is
    // not a record.
    std::wstring history = b.dir + L"history.jsonl";
    WriteWholeFile(history,
              "{\"time\":\"2026-11-02T09:00:00Z\",\"station\":\"ST-OLD\",\"lot\":\"L-OLD\","
              "\"port\":\"0x3001\",\"serial\":\"NOSER1\",\"description\":\"<script>x()</script>\","
              "\"test\":\"auto\",\"verdict\":\"FAIL\",\"detail\":\"read-back time-out\","
              "\"log\":\"old.log\",\"bauds\":[]}\r\n"
              "not a record\r\n");
    WriteWholeFile(b.dir + L"old.log", LogHeader("NOSER1") + "AUTO TEST started.\r\n<i>kept as text</i>\r\n");

    std::wstring html = b.dir + L"report.html";
    run = RunCli(L"report --from " + Quote(json) + L" " + Quote(history) + L" --html " + Quote(html),
                 EnvList(), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    ASSERT_EQ(0u, run.code) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("line 2 is not a record")) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("report: 7 of 7 records")) << run.out;
    std::string page = ReadTextFile(html);
    ASSERT_FALSE(page.empty());

    size_t passes = 0;
    for (const nlohmann::json &r : records)
        passes += r["verdict"] == "PASS";
    EXPECT_EQ("7", FigureAfter(page, "id=\"totals\"", "records"));
    EXPECT_EQ(std::to_string(passes), FigureAfter(page, "id=\"totals\"", "passed"));
    EXPECT_EQ("1", FigureAfter(page, "id=\"totals\"", "FAIL"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"L-OLD\"", "records"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"ST-OLD\"", "records"));
    EXPECT_EQ("1", FigureAfter(page, "class=\"meta\"", "unread"));
    // Every 3M figure of the run is in the histogram's range and counted.
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (const nlohmann::json &r : records)
        for (const nlohmann::json &f : r["bauds"])
            if (f["baud"] == 3000000) {
                lowest = std::min(lowest, f["throughput"].get<uint64_t>());
                highest = std::max(highest, f["throughput"].get<uint64_t>());
            }
    EXPECT_EQ("6", FigureAfter(page, "id=\"throughput-3M\"", "n"));
    EXPECT_EQ(std::to_string(lowest), FigureAfter(page, "id=\"throughput-3M\"", "min"));
    EXPECT_EQ(std::to_string(highest), FigureAfter(page, "id=\"throughput-3M\"", "max"));

    // NOSER1 is now on two adapters (two stations); its configuration signals stay.
    size_t signalsAt = page.find("id=\"signal-table\"");
    ASSERT_NE(std::string::npos, signalsAt);
    std::string signalTable = page.substr(signalsAt, page.find("</table>", signalsAt) - signalsAt);
    EXPECT_NE(std::string::npos,
              signalTable.find("serial number disabled; VID/PID 0403:6015 differs from the listing "
                               "0403:6001; serial shared with 1 other adapter"))
        << signalTable;
    // The record that did not pass, its detail and its log (found beside the history file).
    EXPECT_EQ(std::string::npos, page.find("<script>"));
    EXPECT_NE(std::string::npos, page.find("&lt;script&gt;x()&lt;/script&gt;"));
    EXPECT_NE(std::string::npos, page.find("read-back time-out"));
    EXPECT_NE(std::string::npos, page.find("&lt;i&gt;kept as text&lt;/i&gt;"));
    // The run's own log of the adapter that did not pass is ours for its serial.
    EXPECT_NE(std::string::npos, page.find("CONFIG CHECK: TXD and RXD are both inverted"));
    EXPECT_EQ(std::string::npos, page.find("not included: not a Velquor log"));

    // --lot and --since pick records; the signals still come from every record.
    run = RunCli(L"report --from " + Quote(json) + L" " + Quote(history) +
                     L" --since 2026-12-01 --html " + Quote(html),
                 EnvList(), b.dir);
    ASSERT_EQ(0u, run.code) << run.err;
    page = ReadTextFile(html);
    EXPECT_EQ("6", FigureAfter(page, "id=\"totals\"", "records"));
    EXPECT_NE(std::string::npos, page.find("0403:6001; serial shared with 1 other adapter</td>"));
    run = RunCli(L"report --from " + Quote(history) + L" --lot L-OLD --html " + Quote(html),
                 EnvList(), b.dir);
    ASSERT_EQ(0u, run.code) << run.err;
    EXPECT_EQ("1", FigureAfter(ReadTextFile(html), "id=\"totals\"", "records"));

    // A --from file that cannot be read writes no page: a usage error.
    DeleteFileW(html.c_str());
    run = RunCli(L"report --from " + Quote(b.dir + L"missing.jsonl") + L" --html " + Quote(html),
                 EnvList(), b.dir);
    EXPECT_EQ(64u, run.code);
    EXPECT_NE(std::string::npos, run.err.find("unable to read the --from file")) << run.err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(html.c_str()));
}

TEST(BatchSignals, TheKnownSharedListBesideTheExeIsUsersToEditAndMayBeMissing)
{
    VdevBench b = MakeVdevBench(L"batch_known_list",
                                "speed instant\nadapter\n  serial USER42\n  loc 0x2001\n"
                                "adapter\n  serial A50285BI\n  loc 0x2002\n");
    struct Case {
        const char *name;
        const char *list;  // null: no list beside the exe
        bool user42Listed, shippedListed;
    } cases[] = {
        {"shipped", "A50285BI\n", false, true},
        {"a line added by a user", "A50285BI\r\n# bought from the auction site, 2026-11\r\n  USER42  \r\n",
         true, true},
        {"missing", nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring dir = ScratchDir(L"batch_known_list_" + Widen(c.name).substr(0, 7));
        ASSERT_TRUE(CopyInto(BinDir() + L"velquor-cli.exe", dir));
        ASSERT_TRUE(CopyInto(BinDir() + L"ftd2xx.dll", dir));
        if (c.list)
            WriteWholeFile(dir + L"known-shared-serials.txt", c.list);
        std::wstring json = b.dir + L"known_" + Widen(c.name).substr(0, 7) + L".jsonl";
        CliProcess p;
        ASSERT_TRUE(StartCli(dir, L"test --speed 1M --size 64K --pattern 55 --json " + Quote(json),
                             VdevEnv(b), b.dir, &p));
        CliRun run = WaitCli(&p, 180000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0u, run.code) << run.err;  // a signal alone never fails an adapter
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        const nlohmann::json *user = BySerialAndPort(records, "USER42", "0x2001");
        const nlohmann::json *shipped = BySerialAndPort(records, "A50285BI", "0x2002");
        ASSERT_TRUE(user && shipped);
        EXPECT_EQ(c.user42Listed, Has(SignalsOf(*user), "serial on the known-shared list"));
        EXPECT_EQ(c.shippedListed, Has(SignalsOf(*shipped), "serial on the known-shared list"));
        EXPECT_EQ(c.list == nullptr,
                  run.err.find("known-shared-serials.txt was not found beside velquor-cli.exe") !=
                      std::string::npos)
            << run.err;
    }
}

// A page meant for sharing holds a record's log only when the file is a plain
// local one that starts with our header naming that record's serial. Any other
// file the record names, another host's path or a device (CONIN$ would wait for
// typing for ever) is never read into it, nor opened: the page says why.
TEST(BatchReport, APageHoldsOnlyOurOwnLogOfEachRecordAndSaysWhyNot)
{
    std::wstring dir = ScratchDir(L"batch_report_logs");
    CreateDirectoryW((dir + L"logs").c_str(), nullptr);
    WriteWholeFile(dir + L"own1.log", LogHeader("OWN1") + "09:00:01.000 the log of OWN1\r\n");
    WriteWholeFile(dir + L"logs\\own2.log", LogHeader("OWN2") + "09:00:01.000 the log of OWN2\r\n");
    WriteWholeFile(dir + L"elsewhere.log",
                   LogHeader("ELSEWHERE") + "09:00:01.000 SECRET of another adapter\r\n");
    WriteWholeFile(dir + L"notes.txt", "SECRET notes of the station's user\r\n");
    WriteWholeFile(dir + L"old.log", "AUTO TEST started.\r\nSECRET of a log without a header\r\n");
    std::string absolute = Narrow(dir) + "logs\\own2.log";
    std::string escapedAbsolute;
    for (char c : absolute)
        escapedAbsolute += c == '\\' ? std::string("\\\\") : std::string(1, c);
    struct Case {
        const char *serial;
        std::string log;  // as the JSON line holds it
        const char *shows;  // the text the log row holds
    } cases[] = {
        {"OWN1", "own1.log", "the log of OWN1"},
        {"OWN2", escapedAbsolute, "the log of OWN2"},
        {"TWIN1", "own1.log", "(not included: not a Velquor log for this serial)"},
        {"OTHER1", "elsewhere.log", "(not included: not a Velquor log for this serial)"},
        {"FOREIGN1", "notes.txt", "(not included: not a Velquor log for this serial)"},
        {"OLD1", "old.log", "(not included: not a Velquor log for this serial)"},
        {"UNC1", "\\\\\\\\127.0.0.1\\\\velquor-share\\\\UNC1.log", "(not included: not a local file)"},
        {"CONIN1", "CONIN$", "(not included: not a local file)"},
        {"DEVICE1", "\\\\\\\\.\\\\CONIN$", "(not included: not a local file)"},
        {"NUL1", "logs\\\\nul.log", "(not included: not a local file)"},
        {"FOLDER1", "logs", "(not included: not a plain file)"},
        {"STREAM1", "own1.log:hidden", "(not included: not a plain file)"},
        {"GONE1", "gone.log", "(the log file could not be read)"},
    };
    std::string lines;
    for (const Case &c : cases)
        lines += std::string("{\"time\":\"2026-11-02T09:00:00Z\",\"station\":\"ST-OLD\",\"lot\":\"L-OLD\",") +
                 "\"port\":\"0x3001\",\"serial\":\"" + c.serial +
                 "\",\"test\":\"auto\",\"verdict\":\"FAIL\",\"detail\":\"read-back time-out\","
                 "\"log\":\"" + c.log + "\",\"bauds\":[]}\r\n";
    std::wstring records = dir + L"records.jsonl";
    WriteWholeFile(records, lines);

    std::wstring html = dir + L"report.html";
    // Generous: only a log that blocks (CONIN$ read) would hold it.
    CliRun run = RunCli(L"report --from " + Quote(records) + L" --html " + Quote(html), EnvList(), dir,
                        120000);
    ASSERT_TRUE(run.finished) << "the report never ended: a log it opened blocks";
    ASSERT_EQ(0u, run.code) << run.err;
    std::string page = ReadTextFile(html);
    ASSERT_FALSE(page.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        std::string row = LogRowOf(page, c.serial);
        EXPECT_NE(std::string::npos, row.find(c.shows)) << row;
        bool own = strncmp(c.shows, "the log of", 10) == 0;
        EXPECT_EQ(own, row.find("<pre class=\"log\">") != std::string::npos) << row;
    }
    // Nothing of a file that is not the record's own log is in the page; each
    // own log is there once, under its own record.
    EXPECT_EQ(std::string::npos, page.find("SECRET")) << page;
    size_t first = page.find("the log of OWN1");
    EXPECT_EQ(std::string::npos, page.find("the log of OWN1", first + 1));
}
