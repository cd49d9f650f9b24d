// An adapter held by another program (vdev `busy`: listed, FT_Open gives 3), for
// every command that opens an adapter: the open failure is shown the way each
// command shows it, and nothing else happens: no other driver call on the adapter,
// no EEPROM write, every control usable again.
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

TEST_F(BusyAdapter, EveryOpenShowsStatusThreeAndChangesNothingElse)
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
        Open("speed instant\nadapter\n  busy\n", "_" + std::to_string(n++));
        ASSERT_EQ(1u, Items().size()) << "a busy adapter is still listed";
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
        p.Same("BUSY lines", 1, static_cast<int64_t>(TraceMarkers(bench, "BUSY").size()));
        p.Same("EEPROM programs", 0, static_cast<int64_t>(CallsNamed(bench, "FT_EE_Program").size()));
        p.Same("EEPROM as first read", 1, EepromAsInitial(bench, 0) ? 1 : 0);
        p.Same("CONTRACT lines", 0, static_cast<int64_t>(ContractBreaches(bench).size()));
        if (!AllHandlesClosed(bench))
            p.Add("a handle was never passed to FT_Close");
        for (const std::string &what : p.list)
            ADD_FAILURE() << c.name << ": " << what;
    }
}
