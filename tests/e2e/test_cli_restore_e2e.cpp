// velquor-cli keeps the restore promise across its processes, and never loses a
// record in silence: a test process killed or stuck in the middle of a
// configuration change, a parent killed while its children run, a records file
// that cannot be written, several processes appending to one file, and the end
// of the session while a change is in flight. What the adapter holds afterwards
// is read from the virtual library's shared state file.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <nlohmann/json.hpp>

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

// Every thread of a process held (suspend) or let go again, as a debugger
// freezes one. Returns how many threads it reached.
int HoldThreads(DWORD pid, bool suspend)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    int reached = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread)
            continue;
        DWORD count = suspend ? SuspendThread(thread) : ResumeThread(thread);
        CloseHandle(thread);
        reached += count != static_cast<DWORD>(-1);
    }
    CloseHandle(snap);
    return reached;
}

// Takes a Ctrl+C pressed on a console this process attached to. A handler, not
// the ignore flag: that flag would pass to every process started later on, and
// the next velquor-cli would never hear its own Ctrl+C.
BOOL WINAPI TakeCtrlC(DWORD)
{
    return TRUE;
}

// Lets the held threads go however the test ends, so no frozen process outlives it.
struct ThreadsHeld {
    DWORD pid;
    ~ThreadsHeld() { HoldThreads(pid, false); }
};

}  // namespace

// The test process dies inside the probe; the parent, once it is gone, finds the
// adapter again and makes sure it holds its original configuration.
TEST(CliRestore, AChildKilledDuringAChangeHasTheOriginalPutBackByTheParent)
{
    struct Case {
        const char *name;
        const char *adapter;     // the adapter block's keys
        unsigned code;
        const char *verdict;
        const char *detailPart;
        const char *programs;    // FT_EE_Program values, child's then parent's
    };
    const Case cases[] = {
        // Killed right after the test write stored 92: the parent writes 90 back.
        {"after_test_write", "  exit-after FT_EE_Program 1\n", 1, "ERROR",
         "put back and verified after the test process ended", "92 90"},
        // Killed after the restore write, before its read-back: nothing to write.
        {"after_restore_write", "  exit-after FT_EE_Program 2\n", 1, "ERROR",
         "checked after the test process ended and is the original", "92 90"},
        // The parent's restore read-back (its second read of the adapter; the child
        // made one) fails: the original is not confirmed.
        {"restore_unverified", "  exit-after FT_EE_Program 1\n  eeprom-read-fail 2\n", 3,
         "RESTORE FAIL", "not confirmed: reading or writing", "92 90"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_restore_" + Widen(c.name),
                                    std::string("adapter\n  serial KILL01\n") + c.adapter);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(L"test --config --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(c.code, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        EXPECT_EQ(c.verdict, records[0]["verdict"]);
        EXPECT_TRUE(Contains(records[0]["detail"].get<std::string>(), c.detailPart))
            << records[0]["detail"];
        EXPECT_TRUE(Contains(records[0]["detail"].get<std::string>(), "exit code 9"));
        EXPECT_EQ(90, records[0]["original_maxpower"]);
        EXPECT_EQ(1u, TraceMarkers(b, "EXIT").size());
        EXPECT_EQ(c.programs, ProgramValues(b));
        EXPECT_TRUE(EepromAsInitial(b, 0));
    }
}

// A test process inside the driver for longer than the no-progress limit: with
// no change in flight it is ended and the run goes on; inside a change it is
// never ended, its record says RESTORE FAIL, and whatever it does later changes
// nothing that was written.
TEST(CliRestore, AChildThatStopsAnsweringIsEndedOnlyOutsideAChange)
{
    {
        SCOPED_TRACE("stuck FT_Write");
        VdevBench b = MakeVdevBench(L"cli_stuck_write",
                                    "speed instant\nadapter\n  serial STUCK1\n  hang-after FT_Write 2\n"
                                    "adapter\n  serial GOOD02\n");
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(L"test --speed 1M --size 64K --pattern 55 --json " + Quote(json),
                            WithNoProgressLimit(b, 5000), b.dir, 120000);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(1u, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(2u, records.size());
        for (const nlohmann::json &r : records) {
            if (r["serial"] == "STUCK1") {
                EXPECT_EQ("ERROR", r["verdict"]);
                EXPECT_EQ("the test process stopped answering", r["detail"]);
            } else {
                EXPECT_EQ("PASS", r["verdict"]);
            }
        }
        EXPECT_EQ(1u, TraceMarkers(b, "HANG").size());
    }
    {
        SCOPED_TRACE("slow restore");
        // Each program takes 9 s, longer than the 5 s limit: the parent gives up
        // during the test write. The child still finishes the change and ends, and
        // leaves the record as the parent wrote it.
        VdevBench b = MakeVdevBench(L"cli_stuck_change", "adapter\n  serial SLOW01\n  eeprom-ms 9000\n");
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring csv = b.dir + L"r.csv";
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(), L"test --config --json " + Quote(json) + L" --csv " + Quote(csv),
                             WithNoProgressLimit(b, 5000), b.dir, &p));
        std::vector<DWORD> children;
        ASSERT_TRUE(WaitUntil([&] {
            children = CliChildrenOf(p.pid);
            return !children.empty();
        }, 60000));
        HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, children[0]);
        ASSERT_TRUE(child != nullptr);
        CliRun run = WaitCli(&p, 120000);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(3u, run.code) << run.err;
        // The parent ended while the child was still inside the change.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(child, 0));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
        DWORD childCode = 0;
        GetExitCodeProcess(child, &childCode);
        CloseHandle(child);
        EXPECT_EQ(0u, childCode);  // it never wrote a record of its own
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ("RESTORE FAIL", records[0]["verdict"]);
        EXPECT_TRUE(Contains(records[0]["detail"].get<std::string>(), "stopped answering"));
        EXPECT_EQ(90, records[0]["original_maxpower"]);
        EXPECT_EQ(2u, Lines(ReadTextFile(csv)).size());  // the header and one row
        // The child itself put the original back (it was never ended).
        EXPECT_EQ("92 90", ProgramValues(b));
        EXPECT_TRUE(EepromAsInitial(b, 0));
    }
}

// A test process frozen inside a change (every thread suspended: nothing in it
// reads its input) stops answering: velquor-cli still hands its record over
// without waiting on it, writes RESTORE FAIL and ends. Once let go, the test
// process finishes the change, puts the original back, and takes the record
// handed over as written.
TEST(CliRestore, AChildFrozenInAChangeNeverHoldsTheRunOpen)
{
    VdevBench b = MakeVdevBench(L"cli_frozen_change", "adapter\n  serial FROZ01\n  eeprom-ms 9000\n");
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring logs = b.dir + L"logs";
    // A console of its own, as in a terminal window, for the Ctrl+C below.
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --json " + Quote(json) + L" --log-dir " + Quote(logs),
                         WithNoProgressLimit(b, 5000), b.dir, &p, CREATE_NEW_CONSOLE));
    ASSERT_TRUE(WaitUntil([&] { return Contains(FirstLogIn(logs), "CONFIG temporary MaxPower probe"); },
                          60000));
    std::vector<DWORD> children = CliChildrenOf(p.pid);
    ASSERT_EQ(1u, children.size());
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, children[0]);
    ASSERT_TRUE(child != nullptr);
    // The change begins right after that line, and its test write takes 9 s:
    // a second later the test process is inside it, and the parent knows.
    Sleep(1000);
    CliRun run;
    {
        ThreadsHeld held = {children[0]};
        EXPECT_LT(0, HoldThreads(children[0], true));
        // A read already under way in the frozen process still takes what
        // arrives; the user's Ctrl+C (tired of waiting) uses it up, so nothing
        // reads the record handed over after it.
        FreeConsole();
        ASSERT_TRUE(AttachConsole(p.pid));
        SetConsoleCtrlHandler(TakeCtrlC, TRUE);
        BOOL sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        FreeConsole();
        EXPECT_TRUE(sent);
        run = WaitCli(&p, 60000);
    }
    EXPECT_TRUE(run.finished) << "velquor-cli waited on its frozen test process\n" << run.err;
    if (!run.finished) {
        // Let go, the test process reads again: the run may end by itself now.
        run = WaitCli(&p, 60000);
        if (!run.finished)
            TerminateProcess(p.process, 99);
    }
    EXPECT_EQ(3u, run.code) << run.err;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
    DWORD childCode = 0;
    GetExitCodeProcess(child, &childCode);
    CloseHandle(child);
    EXPECT_EQ(0u, childCode);  // it took the record handed over: none of its own
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("RESTORE FAIL", records[0]["verdict"]);
    EXPECT_TRUE(Contains(records[0]["detail"].get<std::string>(), "stopped answering"))
        << records[0]["detail"];
    EXPECT_EQ(90, records[0]["original_maxpower"]);
    EXPECT_EQ("92 90", ProgramValues(b));
    EXPECT_TRUE(EepromAsInitial(b, 0));
    EXPECT_TRUE(AllHandlesClosed(b));
}

// The parent is killed while its child is inside a change: the child finishes
// the change, writes its own record to every file the run named, says so on its
// standard error, and exits with the run's code for its verdict.
TEST(CliRestore, AChildWhoseParentIsGoneWritesItsOwnRecordOnce)
{
    struct Case {
        const char *name;
        const char *adapter;
        const char *verdict;
        unsigned childCode;
    };
    const Case cases[] = {
        // The change in flight ends as it began: the probe's result stands.
        {"restored", "  eeprom-ms 3000\n", "CONFIG PASS", 0},
        {"restore_fails", "  eeprom-ms 3000\n  eeprom restore-fail 12\n", "RESTORE FAIL", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_orphan_" + Widen(c.name),
                                    std::string("adapter\n  serial ORPH01\n") + c.adapter);
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring csv = b.dir + L"r.csv";
        std::wstring logs = b.dir + L"logs";
        std::wstring traces = b.dir + L"traces";
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(),
                             L"test --config --json " + Quote(json) + L" --csv " + Quote(csv) +
                                 L" --log-dir " + Quote(logs) + L" --driver-trace " + Quote(traces),
                             VdevEnv(b), b.dir, &p));
        ASSERT_TRUE(WaitUntil([&] { return Contains(FirstLogIn(logs), "CONFIG temporary MaxPower probe"); },
                              60000));
        OrphanEnd end = KillParentOfTheTestProcess(&p, 60000);
        ASSERT_EQ(1u, end.children);
        ASSERT_TRUE(end.opened);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(c.childCode, end.code);
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.verdict, records[0]["verdict"]);
        EXPECT_EQ("ORPH01", records[0]["serial"]);
        EXPECT_EQ(90, records[0]["original_maxpower"]);
        std::vector<std::string> rows = Lines(ReadTextFile(csv));
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ(0u, rows[0].rfind("time,", 0));
        EXPECT_TRUE(Contains(rows[1], c.verdict));
        std::vector<nlohmann::json> shared = JsonLines(ReadTextFile(traces + L"\\records.jsonl"));
        ASSERT_EQ(1u, shared.size());
        EXPECT_EQ(c.verdict, shared[0]["verdict"]);
        EXPECT_EQ(std::string::npos, shared[0]["log"].get<std::string>().find('\\'));
        std::string err = ReadTextFile(p.errPath);
        EXPECT_TRUE(Contains(err, "the parent process is gone")) << err;
        EXPECT_EQ("92 90", ProgramValues(b));
    }
}

// A record that cannot be written is retried, then named, and the run exits 74
// unless a RESTORE FAIL outranks it.
TEST(CliRestore, ARecordThatCannotBeWrittenIsNamedAndGives74UnlessRestoreFail)
{
    struct Case {
        const char *name;
        const char *adapter;
        unsigned code;
    };
    const Case cases[] = {
        {"pass", "  eeprom-ms 1500\n", 74},
        {"restore_fail", "  eeprom-ms 1500\n  eeprom restore-fail 12\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_lost_" + Widen(c.name),
                                    std::string("adapter\n  serial LOST01\n") + c.adapter);
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring logs = b.dir + L"logs";
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(), L"test --config --json " + Quote(json) + L" --log-dir " + Quote(logs),
                             VdevEnv(b), b.dir, &p));
        // Once the test runs, another program holds the file without sharing (a
        // spreadsheet that opened it), until the run ends.
        ASSERT_TRUE(WaitUntil([&] { return !FirstLogIn(logs).empty(); }, 60000));
        HANDLE held = HoldUnshared(json, 10000);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
        CliRun run = WaitCli(&p, 120000);
        CloseHandle(held);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(c.code, run.code) << run.err;
        EXPECT_TRUE(Contains(run.err, "could not be written to")) << run.err;
        EXPECT_TRUE(Contains(run.err, "r.jsonl")) << run.err;
        EXPECT_EQ("", ReadTextFile(json));
    }
}

// A last line left without its line end is ended before the next record; two
// runs appending to one new CSV file at once give it exactly one header.
TEST(CliRestore, AppendsEndACutLineAndShareOneHeader)
{
    VdevBench b = MakeVdevBench(L"cli_appends", "speed instant\nadapter\n  serial APP001\n"
                                                "adapter\n  serial APP002\n");
    std::wstring json = b.dir + L"r.jsonl";
    ASSERT_TRUE(WriteTextFile(json, "{\"cut\":"));
    std::wstring csv = b.dir + L"r.csv";
    CliProcess first, second;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --serial APP001 --csv " + Quote(csv) +
                                       L" --json " + Quote(json),
                         VdevEnv(b), b.dir + L"one", &first));
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --serial APP002 --csv " + Quote(csv) +
                                       L" --json " + Quote(json),
                         VdevEnv(b), b.dir + L"two", &second));
    CliRun one = WaitCli(&first, 120000), two = WaitCli(&second, 120000);
    ASSERT_TRUE(one.finished && two.finished);
    EXPECT_EQ(0u, one.code) << one.err;
    EXPECT_EQ(0u, two.code) << two.err;
    std::vector<std::string> rows = Lines(ReadTextFile(csv));
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(0u, rows[0].rfind("time,", 0));
    EXPECT_NE(0u, rows[1].rfind("time,", 0));
    EXPECT_NE(0u, rows[2].rfind("time,", 0));
    std::vector<std::string> lines = Lines(ReadTextFile(json));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("{\"cut\":", lines[0]);
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_EQ("CONFIG PASS", nlohmann::json::parse(lines[i])["verdict"]);
}

// The session ends while the probe's change is in flight: velquor-cli refuses
// the end for its test process through its own hidden top-level window (the test
// process has none), and when the end comes anyway it stops the run at once (its
// test process is told to cancel: no change begins after the one in flight) and
// returns only once the original configuration is back.
TEST(CliRestore, TheSessionEndWaitsForTheChangeInFlight)
{
    VdevBench b = MakeVdevBench(L"cli_session_end", "adapter\n  serial SESS01\n  eeprom-ms 3000\n");
    std::wstring logs = b.dir + L"logs";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --config --log-dir " + Quote(logs), VdevEnv(b), b.dir, &p));
    ASSERT_TRUE(WaitUntil([&] { return Contains(FirstLogIn(logs), "CONFIG temporary MaxPower probe"); },
                          60000));
    std::vector<DWORD> children = CliChildrenOf(p.pid);
    ASSERT_EQ(1u, children.size());
    // The test process never loads the window system (its start is what a batch
    // of dozens of adapters pays for).
    EXPECT_TRUE(ModuleLoadedIn(children[0], L"kernel32.dll"));  // the look works
    EXPECT_FALSE(ModuleLoadedIn(children[0], L"user32.dll"));
    HWND session = FindProcessWindow(p.pid, L"VelquorCliSession");
    ASSERT_TRUE(session != nullptr);
    EXPECT_FALSE(IsWindowVisible(session));
    DWORD_PTR answer = 1;
    ASSERT_TRUE(SendMessageTimeoutW(session, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(0u, answer);  // refused: the adapter may hold the probe value
    // Back only once the change has ended: the original is written and read back.
    // velquor-cli's own run goes on meanwhile and may end before the answer (its
    // end waits for its test process, so the change has ended then too).
    if (!SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 60000, &answer)) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.process, 0)) << "no answer, still running";
    }
    EXPECT_EQ("92 90", ProgramValues(b));
    EXPECT_TRUE(EepromAsInitial(b, 0));
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(5u, run.code) << run.err;  // the run was cancelled by the session's end
    EXPECT_TRUE(Contains(run.err, "Windows is ending the session")) << run.err;
    EXPECT_TRUE(Contains(run.err, "cancelling at the user's request")) << run.err;
}
