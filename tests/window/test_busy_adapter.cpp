// An adapter held by another program, for every command that opens an adapter.
// Listed as the driver lists it (vdev `busy`: open, nothing else told), the entry
// is named for what it is and every button refuses it with a line that says so,
// without a driver call. Taken by another program after the list was made
// (`open-fail 3`: listed in full, the open refused with 3), the open failure is
// shown the way each command shows it. Either way nothing else happens: no other
// driver call on the adapter, no EEPROM write, every control usable again.
#include "tests/window/vdev_window.h"

#include "tests/window/window_checks.h"

using namespace window_checks;

namespace {

const wchar_t kSpeedStart[] = L"Speed test started.";
const wchar_t kAutoStart[] = L"AUTO TEST started.";
const wchar_t kFailLine[] = L"TEST RESULT: FAIL. Check mismatch/timeout/D2XX status.";
const wchar_t kConfigStart[] =
    L"CONFIG WRITE TEST started: backup -> temporary MaxPower change -> readback -> restore -> verify.";
const wchar_t kConfigInconclusive[] = L"CONFIG RESULT: inconclusive/unsupported. See D2XX status in the log.";
const wchar_t kListed[] = L"FTDI device list refreshed.";
const wchar_t kRtsUnable[] = L"RTS: unable to open FTDI device.";
const wchar_t kInUse[] =
    L"The selected adapter is in use by another program: nothing was started. Close that "
    L"program, then press Refresh.";

struct BusyCase {
    const char *name;
    int button;
    const wchar_t *statusLabel;
    const wchar_t *configLabel;
    const wchar_t *liveStatus;  // null: not checked
    std::vector<std::wstring> lastLines;
};

}  // namespace

using BusyAdapter = VdevWindow;

TEST_F(BusyAdapter, AnOpenRefusedWithThreeIsShownAndChangesNothingElse)
{
    const BusyCase cases[] = {
        {"TEST 1M", IDC_TEST_1M, L"FAIL", L"NOT TESTED", L"D2XX status: 3", {kSpeedStart, kFailLine}},
        {"AUTO", IDC_AUTO_TEST, L"FAIL", L"NOT TESTED", L"D2XX status: 3", {kAutoStart, kFailLine}},
        {"TEST CONFIG WRITE", IDC_CONFIG_TEST, L"CHECK CONFIG", L"READ FAILED", nullptr,
         {kConfigStart, L"CONFIG open D2XX status: 3", kConfigInconclusive}},
        {"RTS# ASSERT", IDC_RTS_ASSERT, L"READY", L"NOT TESTED", nullptr, {kListed, kRtsUnable}},
        {"RTS# DEASSERT", IDC_RTS_DEASSERT, L"READY", L"NOT TESTED", nullptr, {kListed, kRtsUnable}},
        // The toggle test starts only on an open adapter and says nothing otherwise.
        {"RTS# TOGGLE TEST", IDC_RTS_TOGGLE, L"READY", L"NOT TESTED", nullptr, {kListed}},
    };
    int n = 0;
    for (const BusyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Open("speed instant\nadapter\n  open-fail 3\n", "_" + std::to_string(n++));
        ASSERT_EQ(1u, Items().size());
        MarkCalls();
        SendMessageW(appState.sizeCombo, CB_SETCURSEL, 0, 0);
        SendMessageW(appState.patternCombo, CB_SETCURSEL, 0, 0);
        SendCommand(c.button);
        ASSERT_TRUE(WaitUntil(WorkerDone, 60000));
        PumpPending();

        Problems p;
        p.Same("status label", c.statusLabel, WindowText(appState.statusLabel));
        p.Same("config label", c.configLabel, VerdictLabel());
        if (c.liveStatus)
            p.Same("live results", c.liveStatus, LiveLine(L"D2XX status: "));
        p.LogEndsWith(c.lastLines);
        p.Same("controls enabled", 12, EnabledTestControls());
        p.Same("RTS# handle kept", 0, appState.rtsHandle.load() != nullptr ? 1 : 0);
        p.Same("toggle timer armed", 0, ToggleTimerArmed() ? 1 : 0);
        // The open was refused as busy, and nothing else reached the adapter (a
        // front end may find the picked adapter again before opening it).
        int opens = 0;
        for (const std::string &call : NewCalls()) {
            if (call.rfind("FT_Open", 0) == 0) {
                opens++;
                p.Same("open", Widen("FT_Open index=0 -> 3"), Widen(call));
            } else if (call.rfind("FT_CreateDeviceInfoList", 0) != 0 && call.rfind("FT_GetDeviceInfoDetail", 0) != 0) {
                p.Add("a call other than the open and enumeration: " + call);
            }
        }
        p.Same("opens", 1, opens);
        Close();
        p.Same("EEPROM programs", 0, static_cast<int64_t>(CallsNamed(bench, "FT_EE_Program").size()));
        p.Same("EEPROM as first read", 1, EepromAsInitial(bench, 0) ? 1 : 0);
        p.Same("CONTRACT lines", 0, static_cast<int64_t>(ContractBreaches(bench).size()));
        if (!AllHandlesClosed(bench))
            p.Add("a handle was never passed to FT_Close");
        for (const std::string &what : p.list)
            ADD_FAILURE() << c.name << ": " << what;
    }
}

TEST_F(BusyAdapter, AListedHeldAdapterIsNamedAndEveryButtonRefusesIt)
{
    struct HeldCase {
        const char *name;
        int button;
        std::vector<std::wstring> lastLines;
    } cases[] = {
        {"TEST 1M", IDC_TEST_1M, {kListed, kInUse}},
        {"TEST 2M", IDC_TEST_2M, {kListed, kInUse}},
        {"TEST 3M", IDC_TEST_3M, {kListed, kInUse}},
        {"AUTO", IDC_AUTO_TEST, {kListed, kInUse}},
        {"TEST CONFIG WRITE", IDC_CONFIG_TEST, {kListed, kInUse}},
        {"RTS# ASSERT", IDC_RTS_ASSERT, {kListed, kInUse, kRtsUnable}},
        {"RTS# DEASSERT", IDC_RTS_DEASSERT, {kListed, kInUse, kRtsUnable}},
        {"RTS# TOGGLE TEST", IDC_RTS_TOGGLE, {kListed, kInUse}},
    };
    int n = 0;
    for (const HeldCase &c : cases) {
        SCOPED_TRACE(c.name);
        Open("speed instant\nadapter\n  busy\nadapter\n", "_" + std::to_string(n++));
        Problems p;
        std::vector<std::wstring> items = Items();
        p.Same("items", 2, static_cast<int64_t>(items.size()));
        if (items.size() == 2) {
            p.Same("held item", L"(in use by another program)", items[0]);
            p.Same("free item", L"Virtual FT232R  [VQ000002]", items[1]);
        }
        p.Same("panel", L"Device: (in use by another program)\r\nClose that program, then press "
                        L"Refresh.\r\nD2XX: Ready",
               WindowText(appState.deviceInfoLabel));
        MarkCalls();
        SendCommand(c.button);
        PumpPending();
        p.LogEndsWith(c.lastLines);
        p.Same("status label", L"READY", WindowText(appState.statusLabel));
        p.Same("config label", L"NOT TESTED", VerdictLabel());
        p.Same("busy", 0, appState.busy.load());
        p.Same("controls enabled", 12, EnabledTestControls());
        p.Same("RTS# handle kept", 0, appState.rtsHandle.load() != nullptr ? 1 : 0);
        p.Same("toggle timer armed", 0, ToggleTimerArmed() ? 1 : 0);
        for (const std::string &call : NewCalls())
            p.Add("a driver call for a held adapter: " + call);
        Close();
        p.Same("open attempts", 0, static_cast<int64_t>(TraceMarkers(bench, "BUSY").size()));
        p.Same("EEPROM programs", 0, static_cast<int64_t>(CallsNamed(bench, "FT_EE_Program").size()));
        for (const std::string &what : p.list)
            ADD_FAILURE() << c.name << ": " << what;
    }
}
