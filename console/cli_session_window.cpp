// velquor-cli's session window (console/cli_session_window.h). The window system
// is loaded here, at run time, and nowhere else: velquor-cli.exe imports none of
// it, so the test processes started from the same file never load it. Only a
// top-level window is asked before the session ends; a hidden one is enough.
#include "console/cli_session_window.h"

#include "console/cli_system_calls.h"
#include "core/platform.h"

enum : UINT { BLOCK_TIMER = 1, BLOCK_EVERY_MS = 250 };
enum : DWORD { CHANGE_POLL_MS = 50, START_WAIT_MS = 60000 };

static const wchar_t kBlockReason[] = L"Restoring an adapter's configuration";

struct WindowCalls {
    decltype(&::RegisterClassExW) registerClass;
    decltype(&::CreateWindowExW) createWindow;
    decltype(&::DefWindowProcW) defWindowProc;
    decltype(&::GetMessageW) getMessage;
    decltype(&::DispatchMessageW) dispatchMessage;
    decltype(&::SetTimer) setTimer;
};

static WindowCalls calls;
static CliSessionGuard *watched;
static int blockShown;
static HANDLE created;  // set once the window exists, or could not be made
static int windowMade;
static DWORD startError;

static bool BindWindowCalls()
{
    HMODULE user32 = LoadSystemLibrary(L"user32.dll");
    return BindCall(user32, "RegisterClassExW", &calls.registerClass) &&
           BindCall(user32, "CreateWindowExW", &calls.createWindow) &&
           BindCall(user32, "DefWindowProcW", &calls.defWindowProc) &&
           BindCall(user32, "GetMessageW", &calls.getMessage) &&
           BindCall(user32, "DispatchMessageW", &calls.dispatchMessage) &&
           BindCall(user32, "SetTimer", &calls.setTimer);
}

// The reason Windows names for the wait, registered exactly while a change is
// in flight.
static void UpdateBlock(HWND window)
{
    int inFlight = GuardChangesInFlight(watched);
    if (inFlight != blockShown) {
        PlatformShutdownBlockReason(window, inFlight ? kBlockReason : nullptr);
        blockShown = inFlight;
    }
}

static LRESULT CALLBACK SessionProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        if (GuardAgreeToEnd(watched))
            return TRUE;
        UpdateBlock(window);
        return FALSE;  // an adapter may hold the probe value
    case WM_ENDSESSION:
        // Ending whatever was answered (a forced end): the process may be ended
        // as soon as this returns, so no change may begin and the ones in flight
        // are waited out.
        GuardSessionEnds(watched, wParam != 0);
        while (wParam && GuardChangesInFlight(watched))
            Sleep(CHANGE_POLL_MS);
        UpdateBlock(window);
        return 0;
    case WM_TIMER:
        UpdateBlock(window);
        return 0;
    default:
        return calls.defWindowProc(window, message, wParam, lParam);
    }
}

static DWORD WINAPI SessionThread(void *)
{
    HWND window = nullptr;
    if (BindWindowCalls()) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = SessionProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelquorCliSession";
        if (calls.registerClass(&wc))
            window = calls.createWindow(WS_EX_TOOLWINDOW, wc.lpszClassName, L"velquor-cli",
                                        WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                        nullptr);
    }
    startError = window ? ERROR_SUCCESS : GetLastError();
    if (!window && startError == ERROR_SUCCESS)
        startError = ERROR_PROC_NOT_FOUND;  // a call the system lacks
    windowMade = window != nullptr;
    if (window)
        calls.setTimer(window, BLOCK_TIMER, BLOCK_EVERY_MS, nullptr);
    SetEvent(created);
    if (!window)
        return 0;
    MSG msg;
    while (calls.getMessage(&msg, nullptr, 0, 0) > 0)
        calls.dispatchMessage(&msg);
    return 0;
}

int StartSessionWindow(CliSessionGuard *guard, DWORD *error)
{
    watched = guard;
    created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = created ? CreateThread(nullptr, 0, SessionThread, nullptr, 0, nullptr) : nullptr;
    if (!thread) {
        *error = GetLastError();
        return 0;
    }
    CloseHandle(thread);
    if (WaitForSingleObject(created, START_WAIT_MS) != WAIT_OBJECT_0) {
        *error = WAIT_TIMEOUT;
        return 0;
    }
    *error = startError;
    return windowMade;
}
