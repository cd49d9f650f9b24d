// velquor-cli holds off the end of the Windows session only for a test that
// changes a configuration. A speed test changes nothing: it makes no session
// window and runs where none can be made (a session without a display); a test
// with the configuration probe says plainly that it was not tested there.
//
// NoWindowSystem runs as an entry of its own, in a Wine bench of its own with no
// display at all (see tests/CMakeLists.txt): Wine makes no window for this
// process or for the velquor-cli it starts, as in a session without a window
// system.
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

const char kNoWindowSystem[] =
    "not tested: the end of the Windows session cannot be held off: no window system is available";

bool Contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// Whether a window can be made in this process (and so in velquor-cli).
bool WindowSystemHere()
{
    HWND w = CreateWindowExW(0, L"STATIC", L"probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (w)
        DestroyWindow(w);
    return w != nullptr;
}

const char kTwoAdapters[] = "speed instant\nadapter\n  serial NOWIN1\nadapter\n  serial NOWIN2\n";

}  // namespace

TEST(NoWindowSystem, ASpeedTestRunsAndATestWithTheProbeSaysPlainlyWhyNot)
{
    ASSERT_FALSE(WindowSystemHere()) << "this suite runs without a display (its own ctest entry)";
    struct Case {
        const char *name;
        const wchar_t *args;
        DWORD code;
        const char *verdict;
        const char *detail;
    };
    const Case cases[] = {
        {"speed", L"test --speed 1M --size 64K", 0, "PASS", ""},
        {"config", L"test --config", 1, "ERROR", kNoWindowSystem},
        {"auto", L"test --size 64K", 1, "ERROR", kNoWindowSystem},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(L"cli_nowin_" + Widen(c.name),
                                    kTwoAdapters);
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(std::wstring(c.args) + L" --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(c.code, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(2u, records.size()) << run.err;
        for (const nlohmann::json &r : records) {
            EXPECT_EQ(std::string(c.verdict), r["verdict"]) << r.dump();
            EXPECT_EQ(std::string(c.detail), r["detail"]) << r.dump();
        }
        // The system's message about a missing call never reaches a record or a line.
        EXPECT_FALSE(Contains(run.err, "Procedure not found")) << run.err;
        EXPECT_FALSE(Contains(ReadTextFile(json), "Procedure not found"));
        // Nothing was changed: no adapter was probed.
        EXPECT_EQ("", ProgramValues(b));
        EXPECT_TRUE(EepromAsInitial(b, 0));
        EXPECT_TRUE(EepromAsInitial(b, 1));
        EXPECT_TRUE(AllHandlesClosed(b));
    }
}

// With a display too, a speed test never makes the session window, nor loads the
// window system at all: it has no change to hold the session's end off for.
TEST(CliSession, ASpeedTestMakesNoSessionWindow)
{
    VdevBench b = MakeVdevBench(L"cli_session_speed", "adapter\n  serial SPDWIN\n");
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --speed 1M --size 256K", VdevEnv(b), b.dir, &p));
    // Once its test process runs, the parent has passed the point where a guard
    // would have been made.
    ASSERT_TRUE(WaitUntil([&] { return !CliChildrenOf(p.pid).empty(); }, 60000));
    EXPECT_TRUE(FindProcessWindow(p.pid, L"VelquorCliSession") == nullptr);
    EXPECT_TRUE(ModuleLoadedIn(p.pid, L"kernel32.dll"));  // the look works
    EXPECT_FALSE(ModuleLoadedIn(p.pid, L"user32.dll"));
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(0u, run.code) << run.err;
}

// Windows ends the session whatever was answered (WM_ENDSESSION with TRUE, no
// question first) while the first adapter's change is in flight: the run stops
// at once. The change in flight ends with the original back before the answer;
// nothing begins after it: no speed run of that adapter, and the adapter still
// waiting (--jobs 1) is never started.
TEST(CliSession, AForcedEndStopsTheRunAtOnceAndAnswersOnceTheChangeIsBack)
{
    VdevBench b = MakeVdevBench(L"cli_session_forced", "adapter\n  serial FORCE1\n  eeprom-ms 1500\n"
                                                       "adapter\n  serial FORCE2\n");
    std::wstring logs = b.dir + L"logs";
    std::wstring json = b.dir + L"r.jsonl";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(), L"test --size 64K --jobs 1 --json " + Quote(json) +
                                       L" --log-dir " + Quote(logs),
                         VdevEnv(b), b.dir, &p));
    ASSERT_TRUE(WaitUntil([&] { return Contains(FirstLogIn(logs), "CONFIG temporary MaxPower probe"); },
                          60000));
    HWND session = FindProcessWindow(p.pid, L"VelquorCliSession");
    ASSERT_TRUE(session != nullptr);
    DWORD_PTR answer = 1;
    if (!SendMessageTimeoutW(session, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 60000, &answer)) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.process, 0)) << "no answer, still running";
    }
    EXPECT_EQ("92 90", ProgramValues(b));  // the change in flight ended, put back
    EXPECT_TRUE(EepromAsInitial(b, 0));
    CliRun run = WaitCli(&p, 120000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(5u, run.code) << run.err;
    EXPECT_TRUE(Contains(run.err, "Windows is ending the session")) << run.err;
    EXPECT_TRUE(CallsNamed(b, "FT_Write").empty()) << "a speed run began after the end";
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(2u, records.size()) << run.err;
    for (const nlohmann::json &r : records) {
        if (r["serial"] == "FORCE2") {
            EXPECT_EQ("CANCELLED", r["verdict"]) << r.dump();
            EXPECT_EQ("cancelled by the user before it started", r["detail"]) << r.dump();
        }
    }
    EXPECT_TRUE(EepromAsInitial(b, 1));
    EXPECT_TRUE(AllHandlesClosed(b));
}
