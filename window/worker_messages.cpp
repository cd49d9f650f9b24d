// The window's delivery of worker notices (window/worker_messages.h): a log line
// or data is sent, so it is handled before the worker goes on; a notice without
// data is posted to the window's queue.
#include "window/worker_messages.h"

#include "core/app_state.h"

static void SendToWindow(UINT message, const void *data)
{
    HWND window = appState.mainWindow;
    if (window)
        SendMessageW(window, message, 0, reinterpret_cast<LPARAM>(data));
}

static WorkerPostResult PostToWindow(UINT message)
{
    HWND window = appState.mainWindow;
    if (!window || !IsWindow(window))
        return WORKER_POST_GONE;
    // PostMessageW fails when the thread's queue is full.
    return PostMessageW(window, message, 0, 0) ? WORKER_POST_DONE : WORKER_POST_FULL;
}

// A worker's SendMessageW waits for this thread: its sends are handled while
// this thread waits, and after the window has gone every message is (a notice
// window stays painted).
static int WaitHandlingMessages(HANDLE handle, DWORD timeoutMs, int everyMessage)
{
    DWORD wake = everyMessage ? QS_ALLINPUT : QS_SENDMESSAGE;
    DWORD r = handle ? MsgWaitForMultipleObjects(1, &handle, FALSE, timeoutMs, wake)
                     : MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, wake);
    MSG msg;
    if (everyMessage) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } else {
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    return handle && (r == WAIT_OBJECT_0 || r == WAIT_FAILED);
}

static const WorkerLinkOps kWindowLink = {SendToWindow, PostToWindow, WaitHandlingMessages};

const WorkerLinkOps *WindowWorkerLink()
{
    return &kWindowLink;
}
