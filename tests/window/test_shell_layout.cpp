// The main window as created: title, size, the 25 controls (class, text, styles,
// rectangle, id, font), the two fixed lists and the initial texts.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/app_state.h"
#include "tests/support/bench.h"
#include "tests/support/platform_faults.h"
#include "tests/support/window_fixture.h"

namespace {

// One row of the expected window. Class and top-left corner serve as the search key in
// FindControl, and the remaining fields are then compared on the control found, so a moved control
// is reported as missing rather than as misplaced.
struct ExpectedControl {
    const wchar_t *cls;
    const wchar_t *text;  // null: not checked here (filled at run time)
    // The check is one-sided: a control with extra style bits still passes, apart from the tab
    // stop and the static and button types, which are compared exactly.
    DWORD style;          // bits that must be set beyond WS_CHILD | WS_VISIBLE
    bool tabStop;
    int x, y, w, h;
    // Position in client coordinates of the main window, size including borders. For a combo box h
    // is the height asked for at creation, opened list included.
    int id;
    int fontHeight;  // lfHeight of the font the control ends up with
    int fontWeight;
};

// Written out independently of the product's table, so a slip in either shows.
const ExpectedControl kControls[25] = {
    {L"Static", L"VELQUOR", SS_CENTER, false, 20, 16, 820, 40, 0, -28, 700},
    {L"Static", L"FTDI Device", 0, false, 20, 70, 100, 24, 0, -17, 400},
    {L"ComboBox", nullptr, CBS_HASSTRINGS | CBS_DROPDOWNLIST, true, 120, 66, 560, 220, 1001, -17, 400},
    {L"Button", L"Refresh", 0, true, 690, 65, 150, 30, 1002, -17, 400},
    {L"Static", nullptr, 0, false, 20, 108, 400, 126, 0, -17, 400},
    {L"Static", L"SPEED TEST", 0, false, 450, 108, 130, 26, 0, -18, 700},
    {L"Button", L"TEST 1M", 0, true, 450, 140, 120, 34, 1101, -17, 400},
    {L"Button", L"TEST 2M", 0, true, 580, 140, 120, 34, 1102, -17, 400},
    {L"Button", L"TEST 3M", 0, true, 710, 140, 120, 34, 1103, -17, 400},
    {L"Button", L"AUTO TEST CONFIG + 1M + 2M + 3M", BS_DEFPUSHBUTTON, true, 450, 182, 380, 36, 1104, -17, 400},
    {L"Button", L"TEST CONFIG WRITE", 0, true, 450, 226, 230, 34, 1105, -17, 400},
    {L"Static", L"NOT TESTED", WS_BORDER | SS_CENTER, false, 690, 226, 140, 34, 0, -18, 700},
    {L"Static", L"Test size / pattern", 0, false, 20, 278, 160, 24, 0, -17, 400},
    {L"ComboBox", nullptr, CBS_HASSTRINGS | CBS_DROPDOWNLIST, false, 180, 275, 180, 180, 1201, -17, 400},
    {L"ComboBox", nullptr, CBS_HASSTRINGS | CBS_DROPDOWNLIST, false, 370, 275, 260, 220, 1202, -17, 400},
    {L"Static", L"READY", WS_BORDER | SS_CENTER, false, 650, 275, 180, 42, 0, -18, 700},
    {L"Static", L"LIVE RESULTS", 0, false, 20, 333, 140, 26, 0, -18, 700},
    {L"Static", L"Baud: -\r\nPattern: -\r\nTX Bytes: 0\r\nRX Bytes: 0\r\nMismatch: 0\r\nTimeouts: 0",
     WS_BORDER, false, 20, 365, 400, 225, 0, -17, 400},
    {L"Static", L"RTS# CONTROL", 0, false, 450, 333, 150, 26, 0, -18, 700},
    {L"Button", L"RTS# ASSERT (LOW)", 0, false, 450, 365, 180, 34, 1301, -17, 400},
    {L"Button", L"RTS# DEASSERT (HIGH)", 0, false, 640, 365, 190, 34, 1302, -17, 400},
    {L"Button", L"RTS# TOGGLE TEST", 0, false, 450, 408, 380, 34, 1303, -17, 400},
    {L"Static", L"Toggle: 500 ms, 10 cycles. Remove any series capacitor from RTS#.", 0, false,
     450, 455, 380, 50, 0, -17, 400},
    {L"Static", L"LOG", 0, false, 20, 610, 80, 24, 0, -18, 700},
    {L"Edit", nullptr, WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, false,
     20, 637, 810, 180, 1401, -17, 400},
};

// EnumChildWindows also descends into children of children, so a caller that wants direct children
// only must compare GetParent itself.
std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> out;
    EnumChildWindows(
        parent,
        [](HWND w, LPARAM lp) -> BOOL {
            // The callback has to be a lambda without captures to convert to a plain function
            // pointer, so the vector travels through lp. Returning FALSE would end the enumeration
            // early.
            reinterpret_cast<std::vector<HWND> *>(lp)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

RECT ClientRectOf(HWND parent, HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    // A null source window means screen coordinates, which is what GetWindowRect delivers. The
    // RECT is passed as two points, top-left and bottom-right.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT *>(&r), 2);
    return r;
}

// The child at (x, y) with the given class; combo boxes are matched without their
// dropped height.
HWND FindControl(HWND parent, const ExpectedControl &e)
{
    for (HWND w : Children(parent)) {
        if (GetParent(w) != parent)
            continue;
        wchar_t cls[32];
        GetClassNameW(w, cls, 32);
        RECT r = ClientRectOf(parent, w);
        // No two rows of kControls share a corner, so the position identifies a control without
        // its text. Window class names ignore case, hence the comparison that does too.
        if (_wcsicmp(cls, e.cls) == 0 && r.left == e.x && r.top == e.y)
            return w;
    }
    return nullptr;
}

// A control left on the system font answers WM_GETFONT with null. The structure then stays zeroed,
// and height 0 and weight 0 match no row of the table.
LOGFONTW FontOf(HWND w)
{
    LOGFONTW lf = {};
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
    if (font)
        GetObjectW(font, sizeof lf, &lf);
    return lf;
}

std::vector<std::wstring> Items(HWND combo)
{
    std::vector<std::wstring> out;
    LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; i++) {
        // CB_GETLBTEXT takes no buffer size, so an item must fit in 63 characters plus the
        // terminator. The longest one expected here, "Increment 00..FF", has 16.
        wchar_t buf[64] = L"";
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
        out.push_back(buf);
    }
    return out;
}

// Heights the controls were created with, captured by a CBT hook.
std::map<HWND, int> createdHeight;

// Runs for each window created on this thread while the hook is installed, so the map also holds
// windows other than the 25 controls; lookups go by handle. The result of CallNextHookEx has to be
// passed on, because a nonzero return would stop the window from being created.
LRESULT CALLBACK RecordCreation(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_CREATEWND) {
        CBT_CREATEWNDW *c = reinterpret_cast<CBT_CREATEWNDW *>(lParam);
        // cy is the height requested by the creator, before the combo box shrinks to its closed
        // field: 220 for the device list, for example.
        createdHeight[reinterpret_cast<HWND>(wParam)] = c->lpcs->cy;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class ShellLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        FaultsReset();
        // Windows may reuse a handle value, so heights left from an earlier test could be taken
        // for those of a new control.
        createdHeight.clear();
        // The hook must be in place before the window is created, since the controls are created
        // along with it. A null module is allowed because the procedure lives in this process and
        // only this thread is hooked.
        HHOOK hook = SetWindowsHookExW(WH_CBT, RecordCreation, nullptr, GetCurrentThreadId());
        window = CreateTestMainWindow(true);
        // Removed before the assertion, which returns from SetUp on failure and would otherwise
        // leave the hook active for later tests.
        UnhookWindowsHookEx(hook);
        ASSERT_NE(nullptr, window);
    }
    void TearDown() override { CloseTestMainWindow(); }
    HWND window = nullptr;
};

}  // namespace

TEST_F(ShellLayout, TitleClassAndOuterSize)
{
    EXPECT_EQ(L"Velquor", WindowText(window));
    wchar_t cls[32];
    GetClassNameW(window, cls, 32);
    EXPECT_STREQ(L"Velquor_Class", cls);
    RECT r;
    GetWindowRect(window, &r);
    // Outer size, with frame and caption; the control positions are relative to the smaller client
    // area.
    EXPECT_EQ(880, r.right - r.left);
    EXPECT_EQ(890, r.bottom - r.top);
    EXPECT_EQ(static_cast<LONG>(WS_OVERLAPPEDWINDOW),
              GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_OVERLAPPEDWINDOW));
}

TEST_F(ShellLayout, EveryControlAsDesigned)
{
    size_t direct = 0;
    // Adds 1 for each direct child. The count of 25, together with the 25 distinct matches below,
    // rules out an additional control.
    for (HWND w : Children(window))
        direct += GetParent(w) == window;
    EXPECT_EQ(25u, direct);

    for (const ExpectedControl &e : kControls) {
        SCOPED_TRACE(Narrow(e.text ? e.text : e.cls) + " at " + std::to_string(e.x) + "," +
                     std::to_string(e.y));
        HWND w = FindControl(window, e);
        // Stops the whole test at the first missing control, as everything below needs a valid
        // handle; later rows then go unchecked.
        ASSERT_NE(nullptr, w);
        if (e.text) {
            EXPECT_EQ(e.text, WindowText(w));
        }
        LONG style = GetWindowLongW(w, GWL_STYLE);
        EXPECT_EQ(static_cast<LONG>(WS_CHILD | WS_VISIBLE | e.style),
                  style & static_cast<LONG>(WS_CHILD | WS_VISIBLE | e.style));
        EXPECT_EQ(e.tabStop, (style & WS_TABSTOP) != 0);
        if (_wcsicmp(e.cls, L"Static") == 0) {
            // The static type is a number in the low bits, not a set of flags: a row without
            // SS_CENTER expects 0, which is left-aligned text, so a right-aligned label fails here
            // although the mask test above accepts it.
            EXPECT_EQ(e.style & SS_CENTER, static_cast<DWORD>(style) & SS_TYPEMASK);
        }
        if (_wcsicmp(e.cls, L"Button") == 0) {
            // Likewise for buttons: only the row with id 1104 expects the default push button, the
            // others expect type 0, a plain push button.
            EXPECT_EQ(e.style & BS_DEFPUSHBUTTON, static_cast<DWORD>(style) & BS_TYPEMASK);
        }
        LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
        EXPECT_EQ(e.id == 1401, (ex & WS_EX_CLIENTEDGE) != 0);
        RECT r = ClientRectOf(window, w);
        EXPECT_EQ(e.w, r.right - r.left);
        if (_wcsicmp(e.cls, L"ComboBox") == 0) {
            // The created height includes the opened list, which the closed combo
            // box no longer reports: take it from the creation itself.
            EXPECT_EQ(e.h, createdHeight[w]);
        } else {
            EXPECT_EQ(e.h, r.bottom - r.top);
        }
        EXPECT_EQ(e.id, GetDlgCtrlID(w));
        LOGFONTW lf = FontOf(w);
        EXPECT_EQ(e.fontHeight, lf.lfHeight);
        EXPECT_EQ(e.fontWeight, lf.lfWeight);
    }
}

TEST_F(ShellLayout, StateFieldsHoldTheirControls)
{
    struct Row { HWND AppState::*field; int id; } rows[] = {
        {&AppState::deviceCombo, 1001},      {&AppState::refreshButton, 1002},
        {&AppState::test1MButton, 1101},     {&AppState::test2MButton, 1102},
        {&AppState::test3MButton, 1103},     {&AppState::autoTestButton, 1104},
        {&AppState::configTestButton, 1105}, {&AppState::sizeCombo, 1201},
        {&AppState::patternCombo, 1202},     {&AppState::rtsAssertButton, 1301},
        {&AppState::rtsDeassertButton, 1302}, {&AppState::rtsToggleButton, 1303},
        {&AppState::logEdit, 1401},
    };
    // Comparing each field with the control found by id catches two fields that were swapped. The
    // three labels below have id 0 and cannot be looked up this way, so their text identifies
    // them.
    for (const Row &r : rows)
        EXPECT_EQ(GetDlgItem(window, r.id), appState.*r.field) << r.id;
    EXPECT_EQ(L"READY", WindowText(appState.statusLabel));
    EXPECT_EQ(L"NOT TESTED", WindowText(appState.configResultLabel));
    EXPECT_EQ(L"Baud: -\r\nPattern: -\r\nTX Bytes: 0\r\nRX Bytes: 0\r\nMismatch: 0\r\nTimeouts: 0",
              WindowText(appState.liveResultsLabel));
    EXPECT_EQ(window, appState.mainWindow.load());
    EXPECT_EQ(0xFFFFFFFFu, appState.configDeviceIndex.load());
}

TEST_F(ShellLayout, FixedListsAndTheirDefaults)
{
    EXPECT_EQ((std::vector<std::wstring>{L"64 KiB", L"256 KiB", L"1 MiB", L"4 MiB"}),
              Items(appState.sizeCombo));
    // Selections count from 0, so 1 is "256 KiB" and 6 below is "All Patterns". The window texts
    // at the end confirm that the closed boxes show these entries.
    EXPECT_EQ(1, SendMessageW(appState.sizeCombo, CB_GETCURSEL, 0, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"0x55", L"0xAA", L"0x00", L"0xFF", L"Increment 00..FF",
                                         L"Pseudo-random", L"All Patterns"}),
              Items(appState.patternCombo));
    EXPECT_EQ(6, SendMessageW(appState.patternCombo, CB_GETCURSEL, 0, 0));
    EXPECT_EQ(L"256 KiB", WindowText(appState.sizeCombo));
    EXPECT_EQ(L"All Patterns", WindowText(appState.patternCombo));
}

TEST_F(ShellLayout, WatermarkIsDrawnInLightGreyWhereNoControlCoversIt)
{
    // RDW_UPDATENOW paints before the call returns, so the pixels read below belong to a finished
    // drawing.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE | RDW_ALLCHILDREN);
    PumpPending();
    std::vector<RECT> covered;
    for (HWND w : Children(window))
        covered.push_back(ClientRectOf(window, w));
    HDC dc = GetDC(window);
    int grey = 0;
    // The scanned area is 300 by 180 pixels. The results panel, the RTS# hint and the top of the
    // log cover 26000, 3150 and 900 of its 54000 pixels, which leaves 23950 to search.
    for (int y = 460; y < 640; y++) {
        for (int x = 220; x < 520; x++) {
            bool underControl = false;
            // Right and bottom edges are exclusive, as in any RECT: the results panel spans x 20
            // to 419, and column 420 already counts as free.
            for (const RECT &r : covered)
                underControl |= x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            if (!underControl && GetPixel(dc, x, y) == RGB(0xE8, 0xE8, 0xE8))
                grey++;
        }
    }
    ReleaseDC(window, dc);
    // Only pixels of exactly this grey count, so blended edges of smoothed letters do not. The low
    // threshold asks for visible drawing without fixing the glyph shapes.
    EXPECT_GT(grey, 20);
}
