// velquor-cli's session window (console/cli_session_window.h). The window system
// is loaded here, at run time, and nowhere else: velquor-cli.exe imports none of
// it, so the test processes started from the same file never load it. Only a
// top-level window is asked before the session ends; a hidden one is enough.
#include "console/cli_session_window.h"

#include "core/platform.h"

enum : UINT { BLOCK_TIMER = 1, BLOCK_EVERY_MS = 250 };
enum : DWORD { CHANGE_POLL_MS = 50, START_WAIT_MS = 60000 };

static const wchar_t kBlockReason[] = L"Restoring an adapter's configuration";

typedef ATOM(WINAPI *PFN_RegisterClassExW)(const WNDCLASSEXW *);
typedef HWND(WINAPI *PFN_CreateWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                          HMENU, HINSTANCE, LPVOID);
typedef LRESULT(WINAPI *PFN_DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(WINAPI *PFN_GetMessageW)(LPMSG, HWND, UINT, UINT);
typedef LRESULT(WINAPI *PFN_DispatchMessageW)(const MSG *);
typedef UINT_PTR(WINAPI *PFN_SetTimer)(HWND, UINT_PTR, UINT, TIMERPROC);

struct WindowCalls {
    PFN_RegisterClassExW registerClass;
    PFN_CreateWindowExW createWindow;
    PFN_DefWindowProcW defWindowProc;
    PFN_GetMessageW getMessage;
    PFN_DispatchMessageW dispatchMessage;
    PFN_SetTimer setTimer;
};

static WindowCalls calls;
static CliSessionGuard *watched;
static int blockShown;
static HANDLE created;  // set once the window exists, or could not be made
static int windowMade;
static DWORD startError;

static void (*Entry(HMODULE module, const char *name))()
{
    return reinterpret_cast<void (*)()>(GetProcAddress(module, name));
}

static bool BindWindowCalls()
{
    // The system's own copy, never one from the current or the program's folder.
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32)
        return false;
    calls.registerClass = reinterpret_cast<PFN_RegisterClassExW>(Entry(user32, "RegisterClassExW"));
    calls.createWindow = reinterpret_cast<PFN_CreateWindowExW>(Entry(user32, "CreateWindowExW"));
    calls.defWindowProc = reinterpret_cast<PFN_DefWindowProcW>(Entry(user32, "DefWindowProcW"));
    calls.getMessage = reinterpret_cast<PFN_GetMessageW>(Entry(user32, "GetMessageW"));
    calls.dispatchMessage = reinterpret_cast<PFN_DispatchMessageW>(Entry(user32, "DispatchMessageW"));
    calls.setTimer = reinterpret_cast<PFN_SetTimer>(Entry(user32, "SetTimer"));
    return calls.registerClass && calls.createWindow && calls.defWindowProc && calls.getMessage &&
           calls.dispatchMessage && calls.setTimer;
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
