// How worker threads reach the window (a sent log line, posts that are never lost,
// coalesced statistics posts), the shared RTS# handle, and the shutdown gate that
// keeps the process alive while an adapter's configuration is being put back.
#include <windows.h>

#include <atomic>

#include "core/app_state.h"
#include "core/messages.h"
#include "core/worker_link.h"

enum : DWORD { POST_RETRY_MS = 10, EXIT_WAIT_MS = 5000, EXIT_POLL_MS = 50 };

static SRWLOCK eepromGate = SRWLOCK_INIT;
static std::atomic<EepromChangeHook> changeHook{nullptr};

void SetEepromChangeHook(EepromChangeHook hook)
{
    changeHook = hook;
}

static void CallChangeHook(int inFlight)
{
    EepromChangeHook hook = changeHook;
    if (hook)
        hook(inFlight);
}

void WorkerLog(const wchar_t *text)
{
    HWND window = appState.mainWindow;
    if (window && text)
        SendMessageW(window, WM_APP_LOG, 0, reinterpret_cast<LPARAM>(text));
}

void WorkerSendData(UINT message, const void *data)
{
    HWND window = appState.mainWindow;
    if (window && data)
        SendMessageW(window, message, 0, reinterpret_cast<LPARAM>(data));
}

void WorkerPostReliable(UINT message)
{
    // PostMessageW fails when the thread's queue is full; a lost completion
    // message would leave the controls locked for good, so retry while the window
    // exists.
    for (;;) {
        HWND window = appState.mainWindow;
        if (!window || !IsWindow(window))
            return;
        if (PostMessageW(window, message, 0, 0))
            return;
        Sleep(POST_RETRY_MS);
    }
}

void WorkerPostStats()
{
    if (appState.statsPosted.exchange(1) != 0)
        return;  // one is still waiting; it will show the newest record
    HWND window = appState.mainWindow;
    if (!window || !PostMessageW(window, WM_APP_STATS, 0, 0))
        appState.statsPosted = 0;
}

int WorkerCancelSeen()
{
    return appState.cancelRequested != 0 || appState.closing != 0;
}

void CloseRtsHandle()
{
    if (!appState.d2xx.FT_Close)
        return;
    FT_HANDLE handle = appState.rtsHandle.exchange(nullptr);
    if (handle)
        appState.d2xx.FT_Close(handle);
}

int BeginEepromChange()
{
    AcquireSRWLockExclusive(&eepromGate);
    // Checked under the gate: the exit path marks the front end closing before it
    // takes the gate, so a change either begins before it waits or never.
    if (WorkerCancelSeen()) {
        ReleaseSRWLockExclusive(&eepromGate);
        return 0;
    }
    appState.eepromChangeInFlight = 1;
    CallChangeHook(1);
    WorkerPostReliable(WM_APP_CHANGE_BEGUN);
    return 1;
}

void LeaveEepromChange()
{
    appState.eepromChangeInFlight = 0;
    CallChangeHook(0);
    ReleaseSRWLockExclusive(&eepromGate);
    WorkerPostReliable(WM_APP_CHANGE_ENDED);
}

int EepromChangeInFlight()
{
    return appState.eepromChangeInFlight != 0;
}

// Waits up to timeoutMs for the handle (none: just the time), handling messages
// sent by the worker meanwhile so that a log line it sends cannot block it.
static int WaitPumpingSends(HANDLE handle, DWORD timeoutMs)
{
    DWORD r = handle ? MsgWaitForMultipleObjects(1, &handle, FALSE, timeoutMs, QS_SENDMESSAGE)
                     : MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_SENDMESSAGE);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    return handle && (r == WAIT_OBJECT_0 || r == WAIT_FAILED);
}

int WaitForEepromChange(DWORD timeoutMs)
{
    ULONGLONG start = GetTickCount64();
    while (appState.eepromChangeInFlight) {
        if (timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs)
            return 0;
        WaitPumpingSends(nullptr, EXIT_POLL_MS);
    }
    return 1;
}

// As WaitPumpingSends, but every message of this thread is handled: after the
// front end has gone the only windows left are the front end's notice.
static int WaitPumpingAll(HANDLE handle, DWORD timeoutMs)
{
    DWORD r = handle ? MsgWaitForMultipleObjects(1, &handle, FALSE, timeoutMs, QS_ALLINPUT)
                     : MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return handle && (r == WAIT_OBJECT_0 || r == WAIT_FAILED);
}

// Tells the front end when the wait for a change in flight begins or ends.
static void UpdateNotice(ChangeWaitNotice notice, int waiting, int *shown)
{
    if (waiting != *shown && notice)
        notice(waiting);
    *shown = waiting;
}

void WaitForWorkerBeforeExit(ChangeWaitNotice notice)
{
    // Whatever ended the front end, no change may begin from now on.
    appState.closing = 1;
    int shown = 0;
    HANDLE worker = appState.workerThread;
    if (worker) {
        ULONGLONG start = GetTickCount64();
        while (!WaitPumpingAll(worker, EXIT_POLL_MS)) {
            int inFlight = appState.eepromChangeInFlight != 0;
            UpdateNotice(notice, inFlight, &shown);
            if (!inFlight && GetTickCount64() - start >= EXIT_WAIT_MS)
                break;
        }
    }
    // Whatever is still running, no configuration change may be under way when the
    // process ends: wait for one in progress to finish, and let none begin.
    while (!TryAcquireSRWLockExclusive(&eepromGate)) {
        UpdateNotice(notice, 1, &shown);
        WaitPumpingAll(nullptr, EXIT_POLL_MS);
    }
    UpdateNotice(notice, 0, &shown);
}

int TakeUnshownRestoreFailure()
{
    return appState.restoreFailureUnshown.exchange(0) != 0;
}
