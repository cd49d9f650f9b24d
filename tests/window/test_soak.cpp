// A long run in one process: consecutive AUTO tests against fast virtual adapters
// (64 KiB, all patterns), then RTS# commands, with the process's handle count,
// GDI and USER objects and private bytes printed at the start, after 10 runs and
// at the end. None may grow with the number of runs. The default is a short form
// for every test run; VQ_SOAK_RUNS and VQ_SOAK_RTS select the full one
// (bench/soak.sh: 100 runs and 1,000 commands).
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window/window_ids.h"
#include "core/app_state.h"
#include "tests/support/bench.h"
#include "tests/support/vdev.h"
#include "tests/support/window_fixture.h"

namespace {

struct Usage {
    DWORD handles;
    DWORD gdi;
    DWORD user;
    SIZE_T privateBytes;
};

// Wine answers GetProcessHandleCount with 0 and leaves PrivateUsage empty, so
// count open handles by probing them and take private memory from the Unix side
// (RssAnon of the process, reachable as Z:\proc\self\status) when Windows' own
// figure is missing. On Windows the system figures are used as they are.
DWORD CountHandles()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return count;
    for (ULONG_PTR v = 4; v < 0x20000; v += 4) {
        DWORD flags;
        count += GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags) != 0;
    }
    return count;
}

SIZE_T PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc),
                             sizeof pmc) &&
        pmc.PrivateUsage > 0)
        return pmc.PrivateUsage;
    std::string status = ReadTextFile(L"Z:\\proc\\self\\status");
    size_t at = status.find("RssAnon:");
    return at == std::string::npos ? 0 : static_cast<SIZE_T>(strtoull(status.c_str() + at + 8, nullptr, 10)) * 1024;
}

Usage Measure()
{
    Usage u;
    u.handles = CountHandles();
    u.gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    u.user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    u.privateBytes = PrivateBytes();
    return u;
}

void Print(const std::string &when, const Usage &u)
{
    printf("soak: %-24s handles %5lu  gdi %5lu  user %5lu  private %9.1f KiB\n", when.c_str(),
           u.handles, u.gdi, u.user, u.privateBytes / 1024.0);
    fflush(stdout);
}

int EnvInt(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

}  // namespace

TEST(Soak, RepeatedAutoRunsAndRtsCommandsDoNotGrowResourceUse)
{
    const int runs = EnvInt("VQ_SOAK_RUNS", 15);
    const int rtsCommands = EnvInt("VQ_SOAK_RTS", 100);
    ASSERT_GE(runs, 10);
    VdevBench bench = MakeVdevBench(L"Soak", "speed instant\n");
    // The trace would grow with every run and hide what the program itself uses.
    WriteTextFile(bench.scenario, "speed instant\n");
    UseVdevInProcess(bench);
    HWND window = CreateTestMainWindow();
    ASSERT_NE(nullptr, window);
    SendMessageW(appState.sizeCombo, CB_SETCURSEL, 0, 0);  // 64 KiB

    Usage start = Measure(), after10 = start;
    Print("start", start);
    int passed = 0;
    for (int i = 1; i <= runs; i++) {
        SendCommand(IDC_AUTO_TEST);
        bool done = WaitUntil([] { return appState.busy == 0 && appState.workerThread == nullptr; }, 60000);
        ASSERT_TRUE(done) << "run " << i;
        passed += WindowText(appState.statusLabel) == L"PASS";
        if (i == 10) {
            after10 = Measure();
            Print("after 10 AUTO runs", after10);
        }
    }
    Usage afterRuns = Measure();
    Print("after " + std::to_string(runs) + " AUTO runs", afterRuns);
    for (int i = 0; i < rtsCommands; i++)
        SendCommand(i % 2 ? IDC_RTS_DEASSERT : IDC_RTS_ASSERT);
    PumpPending();
    Usage end = Measure();
    Print("after " + std::to_string(rtsCommands) + " RTS commands", end);
    CloseTestMainWindow();
    ClearVdevInProcess();

    EXPECT_EQ(runs, passed);
    // Between run 10 and the end nothing may scale with the runs: a few handles or
    // objects for caches that fill once, and 2 MiB of private memory, are allowed.
    EXPECT_LE(end.handles, after10.handles + 8);
    EXPECT_LE(end.gdi, after10.gdi + 8);
    EXPECT_LE(end.user, after10.user + 8);
    EXPECT_LE(end.privateBytes, after10.privateBytes + (2u << 20));
}
