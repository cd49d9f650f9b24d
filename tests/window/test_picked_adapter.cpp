// The adapter a test or an RTS# command opens is the adapter the technician
// picked, even when adapters were pulled, plugged back or replaced since the list
// was made: the driver opens by its index at the moment of the open, so every
// launch finds the picked adapter again first, and starts nothing when it is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app_state.h"
#include "tests/support/bench.h"
#include "tests/support/vdev.h"
#include "tests/support/window_fixture.h"
#include "tests/window/vdev_window.h"
#include "window/window_ids.h"

namespace {

const wchar_t kListChanged[] =
    L"The selected adapter is no longer attached as listed (unplugged, replugged or replaced): "
    L"nothing was started. The list was refreshed: check the selection and start again.";

class PickedAdapter : public VdevWindow {
protected:
    static bool RunToEnd(int id)
    {
        SendCommand(id);
        return WaitUntil([] { return appState.workerThread == nullptr && appState.busy == 0; },
                         60000);
    }
    // The serial of the adapter each FT_Open since Open reached.
    std::vector<std::string> OpenedSerials()
    {
        std::vector<std::string> out;
        for (const TraceCall &c : CallsNamed(bench, "FT_Open"))
            if (c.status == 0)
                out.push_back(TraceValue(c.reached, "serial"));
        return out;
    }
};

// The window's first list is the library's first; the adapters change as the
// launch asks for the second: the FT2232H (declared third) moves to index 0 and
// the genuine adapter to index 1 ...
const char kReordered[] = "speed instant\nrelist after 2 order 2 0 1\n";
// ... or the picked genuine adapter is gone, and another one has its index.
const char kReplaced[] = "speed instant\nrelist after 2 order 2 1\n";

}  // namespace

TEST_F(PickedAdapter, EveryOpenReachesThePickedAdapterAtItsNewIndex)
{
    struct Case { const char *name; int command; } cases[] = {
        {"config", IDC_CONFIG_TEST}, {"speed", IDC_TEST_1M}, {"auto", IDC_AUTO_TEST},
        {"rts", IDC_RTS_ASSERT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(kReordered, c.name);
        SendMessageW(appState.sizeCombo, CB_SETCURSEL, 0, 0);  // 64 KiB
        Pick(0);                                               // Virtual FT232R (genuine)
        if (c.command == IDC_RTS_ASSERT) {
            SendCommand(c.command);
            EXPECT_NE(std::wstring::npos, NewLog().find(L"RTS# ASSERTED"));
        } else {
            ASSERT_TRUE(RunToEnd(c.command));
        }
        EXPECT_EQ(std::vector<std::string>{"VQ000001"}, OpenedSerials());
        // Nothing programmed the FT2232H now at index 0, and the genuine adapter
        // holds its first configuration again.
        EXPECT_TRUE(EepromAsInitial(bench, 2));
        EXPECT_TRUE(EepromAsInitial(bench, 0));
        EXPECT_EQ(std::wstring::npos, NewLog().find(kListChanged));
        Close();
        EXPECT_TRUE(AllHandlesClosed(bench));
    }
}

TEST_F(PickedAdapter, APickedAdapterThatIsGoneStartsNothingAndRefreshesTheList)
{
    struct Case { const char *name; int command; } cases[] = {
        {"config", IDC_CONFIG_TEST}, {"speed", IDC_TEST_2M}, {"auto", IDC_AUTO_TEST},
        {"rts", IDC_RTS_TOGGLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(kReplaced, c.name);
        Pick(0);
        MarkLog();
        SendCommand(c.command);
        EXPECT_TRUE(WaitUntil([] { return appState.busy == 0 && appState.workerThread == nullptr; },
                              10000));
        EXPECT_TRUE(OpenedSerials().empty());  // no adapter was opened at all
        EXPECT_TRUE(CallsNamed(bench, "FT_EE_Program").empty());
        std::wstring log = NewLog();
        EXPECT_NE(std::wstring::npos, log.find(kListChanged)) << Narrow(log);
        EXPECT_NE(std::wstring::npos, log.find(L"FTDI device list refreshed."));
        // The list now shows what is attached: the FT2232H first, the clone second.
        std::vector<std::wstring> items = Items();
        ASSERT_EQ(2u, items.size());
        EXPECT_NE(std::wstring::npos, items[0].find(L"VQ000003"));
        EXPECT_NE(std::wstring::npos, items[1].find(L"VQ000002"));
        EXPECT_TRUE(IsWindowEnabled(appState.test1MButton));
        EXPECT_FALSE(ToggleTimerArmed());
        Close();
        EXPECT_TRUE(EepromAsInitial(bench, 0));
    }
}

// Twins: two adapters listed identically (one serial, location id 0 on both).
// The one picked is opened at its own index while the list keeps its layout; when
// the list moves between the pick and the press, which twin sits where cannot be
// known, so nothing starts and the technician is told why.
TEST_F(PickedAdapter, TwinsAreOpenedAtTheirOwnIndexOrNotAtAll)
{
    const std::string twins = "adapter\n  serial DUP1\n  loc 0\n"
                              "adapter\n  serial DUP1\n  loc 0\n"
                              "adapter\n  serial OTHER\n";
    struct Case {
        const char *name;
        std::string scenario;
        int pick;
        std::vector<std::string> opens;  // "index" of each successful FT_Open
        bool refused;
    } cases[] = {
        {"first", "speed instant\n" + twins, 0, {"0"}, false},
        {"second", "speed instant\n" + twins, 1, {"1"}, false},
        {"moved", "speed instant\nrelist after 2 order 2 0 1\n" + twins, 1, {}, true},
    };
    const wchar_t kTwins[] =
        L"The selected adapter cannot be told apart from another one listed the same way (same "
        L"serial number and port), and the list has changed since it was picked: nothing was "
        L"started. Test them one at a time. The list was refreshed.";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.scenario, std::string("_twins_") + c.name);
        Pick(c.pick);
        MarkLog();
        SendCommand(IDC_RTS_ASSERT);
        std::vector<std::string> opens;
        for (const TraceCall &call : CallsNamed(bench, "FT_Open"))
            if (call.status == 0)
                opens.push_back(TraceValue(call.args, "index"));
        EXPECT_EQ(c.opens, opens);
        std::wstring log = NewLog();
        EXPECT_EQ(c.refused, log.find(kTwins) != std::wstring::npos) << Narrow(log);
        Close();
    }
}
