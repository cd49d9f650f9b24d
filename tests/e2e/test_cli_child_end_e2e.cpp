// How velquor-cli records a test process that ends, hangs or is left alone at
// any moment of its test: a restore that failed stays a RESTORE FAIL however the
// process ends after it, a driver call that never returns ends the run (with or
// without the parent) within the no-progress limit, and the parent's own rescue
// holds off the session's end for as long as its write may be under way. What
// the adapter holds afterwards is read from the virtual library's state file.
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

bool Contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// Whether the adapter at that port has been opened, and how many calls of an
// entry point the trace shows after that open (from any process).
bool OpenedThenCalls(const VdevBench &b, const char *loc, const char *name, size_t *after)
{
    bool opened = false;
    *after = 0;
    for (const TraceCall &c : ReadTrace(b)) {
        if (!opened)
            opened = c.name == "FT_Open" && Contains(c.raw, loc);
        else if (c.name == name)
            ++*after;
    }
    return opened;
}

}  // namespace

// The test process's change ends with the restore failed (the restore write
// refused, or the read-back not the original), and the process dies or hangs at
// its close, before its result: the end line said the original was not
// confirmed, so the record is the RESTORE FAIL its result would have been, never
// an ERROR. An end that did confirm it stays an ERROR without a result.
TEST(CliChildEnd, ARestoreThatFailedStaysARestoreFailWhenTheProcessEndsAtItsClose)
{
    struct Case {
        const char *name;
        const char *adapter;
        unsigned code;
        const char *verdict;
        const char *detail;
        const char *programs;  // every MaxPower written: the test process's only
        int maxPowerAfter;     // as the probe left it: nothing is written after the end
    };
    const Case cases[] = {
        {"refused_then_dies", "  eeprom restore-fail 12\n  exit-after FT_Close 1\n", 3, "RESTORE FAIL",
         "the test process ended without a result (exit code 9) after its configuration change "
         "ended with the original configuration not confirmed. Check this adapter",
         "92 90", 92},
        {"refused_then_hangs", "  eeprom restore-fail 12\n  hang-after FT_Close 1\n", 3,
         "RESTORE FAIL",
         "the test process stopped answering after its configuration change ended with the "
         "original configuration not confirmed. Check this adapter",
         "92 90", 92},
        {"altered_then_dies", "  eeprom restore-alters\n  exit-after FT_Close 1\n", 3, "RESTORE FAIL",
         "the test process ended without a result (exit code 9) after its configuration change "
         "ended with the original configuration not confirmed. Check this adapter",
         "92 90", 90},
        // The word probe's put-back refused (its first word write after the two
        // test writes): no MaxPower is written at all.
        {"words_refused_then_dies", "  fault FT_WriteEE call 3 status 4\n  exit-after FT_Close 1\n", 3,
         "RESTORE FAIL",
         "the test process ended without a result (exit code 9) after its configuration change "
         "ended with the original configuration not confirmed. Check this adapter",
         "", 90},
        {"confirmed_then_dies", "  exit-after FT_Close 1\n", 1, "ERROR",
         "the test process ended without a result (exit code 9)", "92 90", 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_end_close_" + Widen(c.name),
                                    std::string("adapter\n  serial CLOSE1\n") + c.adapter);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(L"test --config --json " + Quote(json), WithNoProgressLimit(b, 5000),
                            b.dir, 120000);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(c.code, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        EXPECT_EQ(c.verdict, records[0]["verdict"]);
        EXPECT_EQ(c.detail, records[0]["detail"]);
        if (c.code == 3) {
            EXPECT_EQ(90, records[0]["original_maxpower"]);
            EXPECT_EQ("RESTORE FAILED", records[0]["config"]);
        }
        EXPECT_EQ(c.programs, ProgramValues(b));
        EXPECT_EQ(c.maxPowerAfter, PersistedMaxPower(b, 0));
        EXPECT_EQ(1u, TraceMarkers(b, "EXIT").size() + TraceMarkers(b, "HANG").size());
        EXPECT_TRUE(Contains(run.out, c.verdict)) << run.out;
    }
}

// A driver call that never returns, at any stage of the test, even after the
// speed test's first figures (while the progress line still repeats the last
// percentage): the run ends as "stopped answering" within the no-progress limit,
// with the figures the test process sent before.
TEST(CliChildEnd, AHangAtAnyStageEndsAsStoppedAnsweringWithinTheLimit)
{
    struct Case {
        const char *name;
        const char *scenario;
        const wchar_t *test;
        int figures;  // bauds whose figures came before the hang
    };
    const Case cases[] = {
        {"open", "adapter\n  serial HANG01\n  hang-after FT_Open 1\n", L"--speed 1M --size 64K", 0},
        {"probe_read", "adapter\n  serial HANG01\n  hang-after FT_EE_Read 1\n", L"--config", 0},
        // AUTO at instant speed writes 96 chunks a baud: the 100th is in 2M.
        {"second_baud", "speed instant\nadapter\n  serial HANG01\n  hang-after FT_Write 100\n",
         L"--size 64K", 1},
        {"close", "speed instant\nadapter\n  serial HANG01\n  hang-after FT_Close 1\n",
         L"--speed 1M --size 64K", 1},
    };
    const DWORD limitMs = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_end_hang_" + Widen(c.name), c.scenario);
        std::wstring json = b.dir + L"r.jsonl";
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(), L"test " + std::wstring(c.test) + L" --json " + Quote(json),
                             WithNoProgressLimit(b, limitMs), b.dir, &p));
        ASSERT_TRUE(WaitUntil([&] { return TraceMarkers(b, "HANG").size() == 1; }, 120000));
        ULONGLONG hung = GetTickCount64();
        CliRun run = WaitCli(&p, 180000);
        ULONGLONG took = GetTickCount64() - hung;
        ASSERT_TRUE(run.finished) << run.err;
        printf("[ hang %s ] the run ended %llu ms after the hang (limit %llu ms)\n", c.name,
               static_cast<unsigned long long>(took), static_cast<unsigned long long>(limitMs));
        // The limit, plus the heartbeat's second, the end of the process and the
        // record: generous for a busy machine, far below "never".
        EXPECT_LT(took, limitMs + 30000);
        EXPECT_GE(took + 1000, limitMs);  // not ended before the limit either
        EXPECT_EQ(1u, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        EXPECT_EQ("ERROR", records[0]["verdict"]);
        EXPECT_EQ("the test process stopped answering", records[0]["detail"]);
        int figures = 0;
        for (const nlohmann::json &baud : records[0]["bauds"])
            figures += baud.is_object() && baud.value("tx", 0) > 0 ? 1 : 0;
        EXPECT_EQ(c.figures, figures) << records[0].dump();
    }
}

// The parent is killed while its test process's worker is stuck inside the
// driver: the test process notices that no driver call returns any more and
// nobody watches it, ends its test, writes its own record and exits with the
// run's code for it, inside a change as outside one.
TEST(CliChildEnd, AnOrphanWhoseWorkerHangsEndsWithItsRecord)
{
    struct Case {
        const char *name;
        const char *scenario;
        const wchar_t *test;
        unsigned code;
        const char *verdict;
        const char *detail;
        bool asInitial;  // the EEPROM, words included, as it started
    };
    const Case cases[] = {
        {"second_baud", "speed instant\nadapter\n  serial ORPH02\n  hang-after FT_Write 100\n",
         L"--size 64K", 1, "ERROR", "the test process stopped answering", true},
        // The hung MaxPower write did its work: the adapter holds the probe value.
        {"in_change", "adapter\n  serial ORPH02\n  hang-after FT_EE_Program 1\n", L"--config", 3,
         "RESTORE FAIL",
         "the test process stopped answering during a configuration change; the original "
         "configuration is not confirmed: the driver did not answer. Check this adapter",
         false},
        // The word probe's first word write hangs: a genuine chip holds that even
        // word unstored, and loses it when the process ends.
        {"in_word_probe", "adapter\n  serial ORPH02\n  hang-after FT_WriteEE 1\n", L"--config", 3,
         "RESTORE FAIL",
         "the test process stopped answering during a configuration change; the original "
         "configuration is not confirmed: the driver did not answer. Check this adapter",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_end_orphan_" + Widen(c.name), c.scenario);
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring csv = b.dir + L"r.csv";
        // The parent's own limit is the longest: only the test process can end it.
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(),
                             L"test " + std::wstring(c.test) + L" --json " + Quote(json) + L" --csv " +
                                 Quote(csv),
                             WithNoProgressLimit(b, 5000), b.dir, &p));
        ASSERT_TRUE(WaitUntil([&] { return TraceMarkers(b, "HANG").size() == 1; }, 120000));
        // Its no-progress limit, the wait for its worker and the record.
        OrphanEnd end = KillParentOfTheTestProcess(&p, 90000);
        ASSERT_EQ(1u, end.children);
        ASSERT_TRUE(end.opened);
        ASSERT_TRUE(end.ended) << "the orphan never ended";
        EXPECT_EQ(c.code, end.code);
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("ORPH02", records[0]["serial"]);
        EXPECT_EQ(c.verdict, records[0]["verdict"]);
        EXPECT_EQ(c.detail, records[0]["detail"]);
        EXPECT_EQ(2u, Lines(ReadTextFile(csv)).size());  // the header and its row
        EXPECT_EQ(c.asInitial, EepromAsInitial(b, 0));
    }
}

// The test process dies in the middle of a change and the parent's own write of
// the original never returns: the rescue gives up after its limit (RESTORE FAIL),
// yet the session's end stays refused while the parent lives, since its write
// may still be under way. The next adapter's test (--jobs 1) keeps the parent
// alive meanwhile; it reads a long time and makes no change of its own.
TEST(CliChildEnd, ARescueThatTimesOutKeepsHoldingOffTheSessionEnd)
{
    VdevBench b = MakeVdevBench(L"cli_end_rescue_hangs",
                                "adapter\n  serial RESC01\n  exit-after FT_EE_Program 1\n"
                                "  hang-after FT_EE_Program 1\n"
                                "adapter\n  serial LATE02\n  eeprom-serial-empty\n"
                                "  eeprom-read-ms 6000\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --jobs 1 --json " + Quote(json),
                         WithNoProgressLimit(b, 12000), b.dir, &p));
    // The second adapter is opened only once the first one's record is made,
    // after its rescue gave up; its first read then takes 6 s.
    size_t reads = 0;
    ASSERT_TRUE(WaitUntil([&] { return OpenedThenCalls(b, "loc=0x1012", "FT_EE_Read", &reads); },
                          120000));
    EXPECT_EQ(1u, TraceMarkers(b, "HANG").size());  // the parent's write of the original
    HWND session = FindProcessWindow(p.pid, L"VelquorCliSession");
    ASSERT_TRUE(session != nullptr);
    DWORD_PTR answer = 1;
    ASSERT_TRUE(SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(0u, answer) << "the session's end was agreed while the rescue's write may run";
    // Still inside the second adapter's first read: nothing else held it off.
    ASSERT_TRUE(OpenedThenCalls(b, "loc=0x1012", "FT_EE_Read", &reads));
    EXPECT_EQ(0u, reads);
    if (answer)
        SendMessageTimeoutW(session, WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 10000, &answer);
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(3u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size());
    for (const nlohmann::json &r : records) {
        if (r["serial"] == "RESC01") {
            EXPECT_EQ("RESTORE FAIL", r["verdict"]);
            EXPECT_TRUE(Contains(r["detail"].get<std::string>(), "the driver did not answer"))
                << r["detail"];
        } else {
            EXPECT_NE("RESTORE FAIL", r["verdict"]) << r.dump();
        }
    }
}
