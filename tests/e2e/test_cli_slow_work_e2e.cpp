// Slow work never holds the rest: a record that waits for its file (another
// appender holds its lock) and the slow rescue of an adapter whose test process
// died in a change both happen beside the watch of the other test processes, so
// the next adapter's test starts and ends, and is recorded, meanwhile.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"

namespace {

// The log file of the adapter with that serial, as text ("" while it has none).
std::string LogOf(const std::wstring &logs, const std::wstring &serial)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((logs + L"\\" + serial + L"_*.log").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    FindClose(h);
    return ReadTextFile(logs + L"\\" + fd.cFileName);
}

size_t At(const std::string &text, const std::string &what)
{
    return text.find(what);
}

}  // namespace

// --jobs 1: the first adapter's record cannot reach the CSV file for a while;
// the second adapter's test starts and runs meanwhile, and both records end up
// in the file once, with exit 0.
TEST(CliSlowWork, ARecordWaitingForItsFileHoldsUpNeitherTheNextTestNorTheRun)
{
    VdevBench b = MakeVdevBench(L"cli_slow_file",
                                "adapter\n  serial SLOWA\nadapter\n  serial SLOWB\n");
    std::wstring csv = b.dir + L"r.csv", logs = b.dir + L"logs";
    HANDLE lock = HoldRecordLock(csv);
    ASSERT_TRUE(lock != nullptr);
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(),
                         L"test --config --jobs 1 --csv " + Quote(csv) + L" --log-dir " + Quote(logs),
                         VdevEnv(b), b.dir, &p));
    // The appender gives up after about 7 s: well within that, while the first
    // record still waits, the second adapter's test has begun.
    bool secondBegan = WaitUntil([&] { return !LogOf(logs, L"SLOWB").empty(); }, 6000);
    std::string err = ReadTextFile(p.errPath);
    CloseHandle(lock);
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(secondBegan) << err;
    EXPECT_EQ(std::string::npos, At(err, "SLOWA] CONFIG PASS")) << "recorded before its file was free: " << err;
    EXPECT_EQ(0u, run.code) << run.err;
    std::vector<std::string> rows = Lines(ReadTextFile(csv));
    ASSERT_EQ(3u, rows.size()) << run.err;
    int a = 0, bCount = 0;
    for (size_t i = 1; i < rows.size(); i++) {
        a += rows[i].find(",SLOWA,") != std::string::npos;
        bCount += rows[i].find(",SLOWB,") != std::string::npos;
    }
    EXPECT_EQ(1, a);
    EXPECT_EQ(1, bCount);
}

// --jobs 1: the first adapter's test process dies in the middle of its change
// and velquor-cli's check of that adapter is slow (each EEPROM read takes 3 s);
// the second adapter is tested and recorded while the check goes on.
TEST(CliSlowWork, ARescueHoldsUpNeitherTheNextTestNorItsRecord)
{
    VdevBench b = MakeVdevBench(L"cli_slow_rescue",
                                "adapter\n  serial RESCA\n  exit-after FT_EE_Program 1\n"
                                "  eeprom-read-ms 3000\nadapter\n  serial RESCB\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --config --jobs 1 --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(1u, run.code) << run.err;  // the first adapter's ERROR
    size_t rescue = At(run.err, "checking that adapter's configuration");
    size_t second = At(run.err, "RESCB] CONFIG PASS");
    size_t first = At(run.err, "RESCA] ERROR");
    ASSERT_NE(std::string::npos, rescue) << run.err;
    ASSERT_NE(std::string::npos, second) << run.err;
    ASSERT_NE(std::string::npos, first) << run.err;
    // The second adapter's record came while the first one's check went on.
    EXPECT_LT(rescue, second) << run.err;
    EXPECT_LT(second, first) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size());
    for (const nlohmann::json &r : records) {
        if (r["serial"] == "RESCA") {
            EXPECT_EQ("ERROR", r["verdict"]);
            EXPECT_NE(std::string::npos,
                      r["detail"].get<std::string>().find("put back and verified after the test process ended"))
                << r["detail"];
        } else {
            EXPECT_EQ("CONFIG PASS", r["verdict"]);
        }
    }
    EXPECT_TRUE(EepromAsInitial(b, 0));
}
