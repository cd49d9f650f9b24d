// Exactly one record for every adapter, whoever dies when: velquor-cli is killed
// at many moments of a batch (while the tests run, the moment a record reaches
// the CSV file, the moment it reaches the JSON file), and once its test
// processes have ended each adapter's record is in the CSV file, the JSON file
// and the driver trace folder's records.jsonl exactly once. Each adapter's test
// takes its own time, so the kills fall before, between and after its records.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"

namespace {

const char *const kSerials[] = {"REC01", "REC02", "REC03", "REC04"};
const int kAdapters = sizeof kSerials / sizeof kSerials[0];

// Four adapters whose configuration tests end one after another.
std::string Scenario()
{
    std::string text;
    for (int i = 0; i < kAdapters; i++) {
        char block[120];
        snprintf(block, sizeof block, "adapter\n  serial %s\n  eeprom-ms %d\n", kSerials[i], 20 + 250 * i);
        text += block;
    }
    return text;
}

size_t CountLines(const std::wstring &path)
{
    return Lines(ReadTextFile(path)).size();
}

// How the parent is killed: after a pause from the moment every test process
// runs, or the moment a file holds a given number of lines.
struct KillMoment {
    std::string name;
    DWORD afterMs;          // with file empty: the pause
    std::wstring file;      // the file watched, empty for a pause
    size_t lines;           // the line count that fires the kill
    std::wstring locked;    // a record file whose record lock another appender holds
};

// What one file holds of each adapter.
std::vector<int> CsvCounts(const std::wstring &csv)
{
    std::vector<int> counts(kAdapters, 0);
    std::vector<std::string> rows = Lines(ReadTextFile(csv));
    for (size_t r = 1; r < rows.size(); r++) {
        for (int i = 0; i < kAdapters; i++)
            counts[i] += rows[r].find(std::string(",") + kSerials[i] + ",") != std::string::npos;
    }
    return counts;
}

std::vector<int> JsonCounts(const std::wstring &json, std::vector<std::string> *ids)
{
    std::vector<int> counts(kAdapters, 0);
    for (const nlohmann::json &r : JsonLines(ReadTextFile(json))) {
        for (int i = 0; i < kAdapters; i++)
            counts[i] += r["serial"] == kSerials[i];
        if (ids)
            ids->push_back(r.value("record_id", std::string()));
    }
    return counts;
}

std::string Counts(const std::vector<int> &counts)
{
    std::string text;
    for (int c : counts)
        text += std::to_string(c) + " ";
    return text;
}

}  // namespace

TEST(CliRecordCampaign, TheParentKilledAtAnyMomentLeavesEveryAdaptersRecordExactlyOnce)
{
    std::vector<KillMoment> moments;
    moments.push_back({"none", 0, L"", 0, L""});  // the batch as it runs unharmed
    for (DWORD ms = 0; ms <= 1600; ms += 100)
        moments.push_back({"pause_" + std::to_string(ms), ms, L"", 0, L""});
    for (size_t n = 1; n <= static_cast<size_t>(kAdapters); n++) {
        // A CSV file holds its header too.
        moments.push_back({"csv_row_" + std::to_string(n), 0, L"r.csv", n + 1, L""});
        moments.push_back({"json_line_" + std::to_string(n), 0, L"r.jsonl", n, L""});
    }
    // Killed while its write of a record waits for a file another appender
    // holds: before any output has the record, or after the CSV file has it.
    for (DWORD ms : {800u, 1600u, 2400u}) {
        moments.push_back({"csv_locked_" + std::to_string(ms), ms, L"", 0, L"r.csv"});
        moments.push_back({"json_locked_" + std::to_string(ms), ms, L"", 0, L"r.jsonl"});
    }
    int killedWhileRunning = 0, childWrote = 0;
    // How many records the CSV file held at each kill: the kills spread over the batch.
    std::vector<int> rowsAtKill(kAdapters + 1, 0);
    for (const KillMoment &m : moments) {
        SCOPED_TRACE(m.name);
        VdevBench b = MakeVdevBench(L"cli_record_campaign_" + Widen(m.name),
                                    Scenario());
        std::wstring csv = b.dir + L"r.csv", json = b.dir + L"r.jsonl", traces = b.dir + L"traces";
        HANDLE lock = nullptr;
        if (!m.locked.empty()) {
            lock = HoldRecordLock(b.dir + m.locked);
            ASSERT_TRUE(lock != nullptr);
        }
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(),
                             L"test --config --csv " + Quote(csv) + L" --json " + Quote(json) +
                                 L" --driver-trace " + Quote(traces),
                             VdevEnv(b), b.dir, &p));
        // Every adapter's test process runs before any kill: each adapter then
        // owes a record.
        ASSERT_TRUE(WaitUntil([&] { return CliChildrenOf(p.pid).size() == static_cast<size_t>(kAdapters); },
                              60000));
        if (m.name != "none") {
            if (m.file.empty()) {
                Sleep(m.afterMs);
            } else {
                std::wstring watched = b.dir + m.file;
                ULONGLONG end = GetTickCount64() + 60000;
                while (CountLines(watched) < m.lines && GetTickCount64() < end)
                    Sleep(1);
            }
            std::vector<DWORD> children = CliChildrenOf(p.pid);
            size_t rows = CountLines(csv);
            rowsAtKill[rows > 1 ? (rows - 1 > static_cast<size_t>(kAdapters) ? kAdapters : rows - 1) : 0]++;
            killedWhileRunning += WaitForSingleObject(p.process, 0) == WAIT_TIMEOUT;
            TerminateProcess(p.process, 9);
            WaitCli(&p, 30000);
            if (lock)
                CloseHandle(lock);  // the other appender is done
            // Each test process ends by itself: with the parent's record stored,
            // or writing what is missing.
            for (DWORD pid : children) {
                HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
                if (!child)
                    continue;  // already gone
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
                CloseHandle(child);
            }
        } else {
            CliRun run = WaitCli(&p, 120000);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(0u, run.code) << run.err;
        }
        std::string err = ReadTextFile(p.errPath);
        size_t at = 0;
        while ((at = err.find("wrote its record itself", at)) != std::string::npos) {
            childWrote++;
            at++;
        }
        std::vector<std::string> ids;
        std::vector<int> once(kAdapters, 1);
        EXPECT_EQ(once, CsvCounts(csv)) << Counts(CsvCounts(csv)) << ReadTextFile(csv) << err;
        EXPECT_EQ(once, JsonCounts(json, &ids)) << Counts(JsonCounts(json, nullptr)) << err;
        EXPECT_EQ(once, JsonCounts(traces + L"\\records.jsonl", nullptr)) << err;
        // One header, and every line a whole record.
        std::vector<std::string> rows = Lines(ReadTextFile(csv));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(0u, rows[0].rfind("time,", 0));
        for (size_t i = 1; i < rows.size(); i++)
            EXPECT_NE(0u, rows[i].rfind("time,", 0)) << rows[i];
        for (const std::string &id : ids)
            EXPECT_EQ(32u, id.size());
    }
    // The figures of the campaign, for its note.
    printf("record campaign: %zu runs of %d adapters (%zu kill moments), %d killed while the run "
           "went on, %d records written by a test process whose parent was gone; kills with 0..%d "
           "CSV rows already written: %s\n",
           moments.size(), kAdapters, moments.size() - 1, killedWhileRunning, childWrote, kAdapters,
           Counts(rowsAtKill).c_str());
    // The kills fell while the run went on, and some of them left records to the
    // test processes: the campaign met the moments it is about.
    EXPECT_GE(killedWhileRunning, static_cast<int>(moments.size()) - 1 - 4);
    EXPECT_GT(childWrote, 0);
}
