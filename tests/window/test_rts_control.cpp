// RTS# control in the real main window against the virtual adapters: the handle
// kept open across commands, the failure lines, and the toggle test. Ticks are
// simulated by calling the timer handler directly (nothing here pumps messages
// between them, so no real tick slips in), except where a real tick is the point.
#include "tests/window/vdev_window.h"

#include "rts/rts_control.h"

namespace {

const wchar_t kAsserted[] = L"RTS# ASSERTED: physical RTS# expected LOW.\r\n";
const wchar_t kDeasserted[] = L"RTS# DEASSERTED: physical RTS# expected HIGH.\r\n";
const wchar_t kUnable[] = L"RTS: unable to open FTDI device.\r\n";
const wchar_t kFailed[] = L"RTS command failed.\r\n";
const wchar_t kStarted[] = L"RTS# toggle test started: 500 ms interval, 10 cycles.\r\n";
const wchar_t kFinished[] = L"RTS# toggle test finished; final state DEASSERTED/HIGH.\r\n";
const wchar_t kRefreshed[] = L"FTDI device list refreshed.\r\n";

typedef std::vector<std::string> Calls;

std::string SetRts(const char *handle) { return std::string("FT_SetRts handle=") + handle; }
std::string ClrRts(const char *handle) { return std::string("FT_ClrRts handle=") + handle; }

// The calls of `ticks` toggle ticks on one handle, the first one with `phase`.
Calls TickCalls(int ticks, int phase, const char *handle)
{
    Calls out;
    for (int i = 0; i < ticks; i++)
        out.push_back((phase + i) % 2 == 0 ? SetRts(handle) : ClrRts(handle));
    return out;
}

void Ticks(int n)
{
    for (int i = 0; i < n; i++)
        OnRtsTimer(RTS_TOGGLE_TIMER);
}

}  // namespace

using RtsControl = VdevWindow;

TEST_F(RtsControl, AssertOpensTheSelectedAdapterOnceAndDeassertUsesTheSameHandle)
{
    Open("");
    Pick(1);
    SendCommand(IDC_RTS_ASSERT);
    EXPECT_EQ((Calls{"FT_Open index=1 -> handle=0x101 serial=VQ000002 loc=0x1012", SetRts("0x101")}), NewDeviceCalls());
    EXPECT_EQ(kAsserted, NewLog());

    MarkCalls();
    MarkLog();
    SendCommand(IDC_RTS_ASSERT);
    SendCommand(IDC_RTS_DEASSERT);
    EXPECT_EQ((Calls{SetRts("0x101"), ClrRts("0x101")}), NewDeviceCalls());
    EXPECT_EQ(std::wstring(kAsserted) + kDeasserted, NewLog());
    EXPECT_EQ((std::vector<std::string>{"LOW", "HIGH"}), RtsLevels(bench));
    EXPECT_EQ(reinterpret_cast<FT_HANDLE>(0x101), appState.rtsHandle.load());
}

TEST_F(RtsControl, WithoutAnOpenableAdapterAssertAndDeassertSaySoAndToggleIsSilent)
{
    struct Case {
        const char *label;
        std::string scenario;
        int pick;          // -2: leave the selection as the refresh left it
        Calls calls;       // of ASSERT, DEASSERT, TOGGLE in turn
    } cases[] = {
        {"empty list", "count 0\n", -2, {}},
        {"no selection", "", -1, {}},
        {"open fails", "adapter\n  open-fail 3\n", -2,
         {"FT_Open index=0 -> 3", "FT_Open index=0 -> 3", "FT_Open index=0 -> 3"}},
        // A null handle with status 0 is no handle: it is not kept, so each command tries again.
        {"open gives no handle", "adapter\n  open-null\n", -2,
         {"FT_Open index=0 -> handle=0x0", "FT_Open index=0 -> handle=0x0",
          "FT_Open index=0 -> handle=0x0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Open(c.scenario, std::string("_") + std::to_string(&c - cases));
        if (c.pick != -2)
            Pick(c.pick);
        MarkLog();
        SendCommand(IDC_RTS_ASSERT);
        SendCommand(IDC_RTS_DEASSERT);
        EXPECT_EQ(std::wstring(kUnable) + kUnable, NewLog());
        MarkLog();
        SendCommand(IDC_RTS_TOGGLE);
        EXPECT_EQ(L"", NewLog());
        EXPECT_FALSE(ToggleTimerArmed());
        EXPECT_EQ(c.calls, NewDeviceCalls());
        EXPECT_TRUE(RtsLevels(bench).empty());
        EXPECT_EQ(nullptr, appState.rtsHandle.load());
        Close();
    }
}

TEST_F(RtsControl, AFailingLineCommandSaysSoAndKeepsTheHandle)
{
    Open("fault FT_SetRts call 1 status 4\nfault FT_ClrRts call 1 status 4\n");
    SendCommand(IDC_RTS_ASSERT);
    SendCommand(IDC_RTS_DEASSERT);
    SendCommand(IDC_RTS_ASSERT);
    SendCommand(IDC_RTS_DEASSERT);
    EXPECT_EQ(std::wstring(kFailed) + kFailed + kAsserted + kDeasserted, NewLog());
    EXPECT_EQ((Calls{"FT_Open index=0 -> handle=0x101 serial=VQ000001 loc=0x1011", "FT_SetRts handle=0x101 -> 4",
                     "FT_ClrRts handle=0x101 -> 4", SetRts("0x101"), ClrRts("0x101")}),
              NewDeviceCalls());
    EXPECT_EQ((std::vector<std::string>{"LOW", "HIGH"}), RtsLevels(bench));
}

TEST_F(RtsControl, TheHandleFollowsThePickedAdapter)
{
    // Picking another adapter closes the kept handle: the next command opens the
    // adapter picked now, so the pin driven is always the one the log names.
    Open("");
    SendCommand(IDC_RTS_ASSERT);
    Pick(1);
    SendCommand(IDC_RTS_DEASSERT);
    EXPECT_EQ((Calls{"FT_Open index=0 -> handle=0x101 serial=VQ000001 loc=0x1011", SetRts("0x101"),
                     "FT_Close handle=0x101",
                     "FT_Open index=1 -> handle=0x102 serial=VQ000002 loc=0x1012", ClrRts("0x102")}),
              NewDeviceCalls());
    EXPECT_EQ(std::wstring(kAsserted) + kDeasserted, NewLog());

    // Picking the item already picked closes it too: the pick is the technician's word.
    MarkCalls();
    Pick(1);
    SendCommand(IDC_RTS_ASSERT);
    EXPECT_EQ((Calls{"FT_Close handle=0x102",
                     "FT_Open index=1 -> handle=0x103 serial=VQ000002 loc=0x1012", SetRts("0x103")}),
              NewDeviceCalls());

    // A Refresh closes it as before; the next command opens the adapter then picked.
    SendCommand(IDC_REFRESH);
    Pick(2);
    MarkCalls();
    SendCommand(IDC_RTS_ASSERT);
    EXPECT_EQ((Calls{"FT_Open index=2 -> handle=0x104 serial=VQ000003 loc=0x1013", SetRts("0x104")}),
              NewDeviceCalls());
}

TEST_F(RtsControl, APickDuringAToggleTestLeavesItWaitingForTheNextCommand)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    Ticks(3);
    Pick(1);
    MarkCalls();
    Ticks(5);  // no handle: nothing is driven or counted
    EXPECT_TRUE(NewDeviceCalls().empty());
    EXPECT_EQ(3, appState.toggleCount);
    SendCommand(IDC_RTS_ASSERT);
    Ticks(1);  // the test goes on, on the adapter picked now
    EXPECT_EQ((Calls{"FT_Open index=1 -> handle=0x102 serial=VQ000002 loc=0x1012", SetRts("0x102"),
                     ClrRts("0x102")}),
              NewDeviceCalls());
    EXPECT_EQ(4, appState.toggleCount);
}

TEST_F(RtsControl, CommandsAreRefusedSilentlyWhileAWorkerTestRuns)
{
    Open("");
    appState.busy = 1;
    SendCommand(IDC_RTS_ASSERT);
    SendCommand(IDC_RTS_DEASSERT);
    SendCommand(IDC_RTS_TOGGLE);
    appState.busy = 0;
    EXPECT_EQ(L"", NewLog());
    EXPECT_TRUE(NewDeviceCalls().empty());
    EXPECT_FALSE(ToggleTimerArmed());
}

TEST_F(RtsControl, AToggleTestDrivesTwentyTicksThenDeassertsOnceMore)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    EXPECT_EQ(kStarted, NewLog());
    EXPECT_EQ(Calls{"FT_Open index=0 -> handle=0x101 serial=VQ000001 loc=0x1011"}, NewDeviceCalls());
    EXPECT_EQ(0, appState.toggleCount);
    EXPECT_EQ(0, appState.togglePhase);
    MarkCalls();

    Ticks(19);
    EXPECT_EQ(kStarted, NewLog());  // no line per tick
    EXPECT_EQ(TickCalls(19, 0, "0x101"), NewDeviceCalls());

    Ticks(1);
    Calls expected = TickCalls(20, 0, "0x101");
    expected.push_back(ClrRts("0x101"));
    Calls calls = NewDeviceCalls();
    EXPECT_EQ(expected, calls);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(ClrRts("0x101"), calls[calls.size() - 2]);  // the 20th tick deasserts ...
    EXPECT_EQ(ClrRts("0x101"), calls[calls.size() - 1]);  // ... and so does the end
    EXPECT_EQ(std::wstring(kStarted) + kFinished, NewLog());
    EXPECT_FALSE(ToggleTimerArmed());  // stopped by the 20th tick
    EXPECT_EQ("HIGH", RtsLevels(bench).back());
    EXPECT_EQ(20u, RtsLevels(bench).size());  // 10 cycles of low and high
}

TEST_F(RtsControl, ToggleAgainRestartsCountAndPhase)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    Ticks(7);  // the next tick would deassert
    MarkCalls();
    SendCommand(IDC_RTS_TOGGLE);
    EXPECT_EQ(std::wstring(kStarted) + kStarted, NewLog());
    EXPECT_TRUE(NewDeviceCalls().empty());  // the open handle is reused
    EXPECT_EQ(0, appState.toggleCount);
    EXPECT_EQ(0, appState.togglePhase);

    Ticks(19);
    EXPECT_EQ(TickCalls(19, 0, "0x101"), NewDeviceCalls());
    EXPECT_EQ(std::wstring(kStarted) + kStarted, NewLog());
    Ticks(1);
    EXPECT_EQ(std::wstring(kStarted) + kStarted + kFinished, NewLog());
}

TEST_F(RtsControl, RefreshDuringAToggleTestIdlesItUntilACommandOpensAHandleAgain)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    Ticks(5);
    SendCommand(IDC_REFRESH);
    MarkCalls();
    Ticks(30);  // no handle: nothing driven, nothing counted, no finished line
    EXPECT_TRUE(NewDeviceCalls().empty());
    EXPECT_EQ(5, appState.toggleCount);
    EXPECT_EQ(std::wstring(kStarted) + kRefreshed, NewLog());

    Pick(1);
    SendCommand(IDC_RTS_ASSERT);
    EXPECT_EQ((Calls{"FT_Open index=1 -> handle=0x102 serial=VQ000002 loc=0x1012", SetRts("0x102")}), NewDeviceCalls());
    MarkCalls();
    // The count goes on from 5 on the new handle; after five ticks the phase is deassert.
    Ticks(14);
    EXPECT_EQ(TickCalls(14, 1, "0x102"), NewDeviceCalls());
    EXPECT_EQ(std::wstring(kStarted) + kRefreshed + kAsserted, NewLog());
    Ticks(1);
    EXPECT_EQ(std::wstring(kStarted) + kRefreshed + kAsserted + kFinished, NewLog());
    Calls calls = NewDeviceCalls();
    EXPECT_EQ(ClrRts("0x102"), calls.back());
}

TEST_F(RtsControl, TicksOfAnotherTimerChangeNothing)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    MarkCalls();
    for (WPARAM id : {static_cast<WPARAM>(0), static_cast<WPARAM>(2), static_cast<WPARAM>(0x101)})
        SendMessageW(window, WM_TIMER, id, 0);
    OnRtsTimer(7);
    EXPECT_TRUE(NewDeviceCalls().empty());
    EXPECT_EQ(0, appState.toggleCount);
    EXPECT_EQ(0, appState.togglePhase);

    SendMessageW(window, WM_TIMER, RTS_TOGGLE_TIMER, 0);  // through the window procedure
    EXPECT_EQ(Calls{SetRts("0x101")}, NewDeviceCalls());
    EXPECT_EQ(1, appState.toggleCount);
}

TEST_F(RtsControl, ClosingTheWindowDuringAToggleTestClosesTheHandleWithoutDrivingTheLine)
{
    Open("");
    SendCommand(IDC_RTS_TOGGLE);
    // Real ticks from the armed timer, 500 ms apart.
    ASSERT_TRUE(WaitUntil([] { return appState.toggleCount >= 2; }, 20000));
    int ticks = appState.toggleCount;
    Calls before = NewDeviceCalls();
    EXPECT_EQ(std::wstring(kStarted), NewLog());

    CloseTestMainWindow();
    EXPECT_EQ(nullptr, appState.rtsHandle.load());
    Calls calls = NewDeviceCalls();
    ASSERT_EQ(before.size() + 1, calls.size());
    EXPECT_EQ("FT_Close handle=0x101", calls.back());
    EXPECT_EQ(static_cast<size_t>(ticks), RtsLevels(bench).size());
    EXPECT_TRUE(AllHandlesClosed(bench));
}
