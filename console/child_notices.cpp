// How the worker's notices reach a test process (console/child_internal.h):
// the worker link's delivery without a window. A window would handle them as
// messages on this process's main thread; here a sent one is handled on the
// worker's own thread (under the lock that keeps them one at a time) and a posted
// one waits in a small queue that the main thread drains, between the progress
// line and the heartbeat.
#include <windows.h>

#include "console/child_internal.h"
#include "core/worker_link.h"

// How often the heartbeat and the progress line go to the parent.
enum : DWORD { HEARTBEAT_MS = 1000, PROGRESS_SENT_EVERY_MS = 250 };

// The process whose queue the worker link's calls reach: the link's send and post
// (core/worker_link.h) carry no context, so StartChildNotices sets this once,
// before the worker exists.
static ChildProcess *linked;

void LockNotices(ChildProcess *child)
{
    AcquireSRWLockExclusive(&child->notices.handling);
}

void UnlockNotices(ChildProcess *child)
{
    ReleaseSRWLockExclusive(&child->notices.handling);
}

static void SendNotice(UINT message, const void *data)
{
    ChildProcess *child = linked;
    LockNotices(child);
    child->notices.handlers->sent(child, message, data);
    UnlockNotices(child);
}

static WorkerPostResult QueueNotice(UINT message)
{
    ChildNoticeQueue &q = linked->notices;
    AcquireSRWLockExclusive(&q.lock);
    WorkerPostResult r = WORKER_POST_DONE;
    if (q.closed)
        r = WORKER_POST_GONE;
    else if (q.count == CHILD_NOTICE_QUEUE)
        r = WORKER_POST_FULL;
    else
        q.queued[(q.head + q.count++) % CHILD_NOTICE_QUEUE] = message;
    ReleaseSRWLockExclusive(&q.lock);
    if (r == WORKER_POST_DONE)
        SetEvent(q.ready);
    return r;
}

// Sends are handled on the worker's own thread, so a wait for it has nothing to
// handle meanwhile: a plain wait.
static const WorkerLinkOps kChildLink = {SendNotice, QueueNotice, nullptr};

int StartChildNotices(ChildProcess *child, const ChildNoticeHandlers *handlers)
{
    child->notices.handlers = handlers;
    child->notices.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!child->notices.ready)
        return 0;
    linked = child;
    SetWorkerLink(&kChildLink);
    return 1;
}

// The oldest queued notice, or 0 when none waits or the loop is to end.
static UINT TakeNotice(ChildNoticeQueue &q)
{
    AcquireSRWLockExclusive(&q.lock);
    UINT message = 0;
    if (q.count > 0 && !q.closed) {
        message = q.queued[q.head];
        q.head = (q.head + 1) % CHILD_NOTICE_QUEUE;
        q.count--;
    }
    ReleaseSRWLockExclusive(&q.lock);
    return message;
}

static int Ended(ChildNoticeQueue &q)
{
    AcquireSRWLockShared(&q.lock);
    int ended = q.closed;
    ReleaseSRWLockShared(&q.lock);
    return ended;
}

void EndChildNotices(ChildProcess *child)
{
    AcquireSRWLockExclusive(&child->notices.lock);
    child->notices.closed = 1;
    ReleaseSRWLockExclusive(&child->notices.lock);
}

int RunChildNotices(ChildProcess *child)
{
    ChildNoticeQueue &q = child->notices;
    const ChildNoticeHandlers *handlers = q.handlers;
    ULONGLONG now = GetTickCount64();
    ULONGLONG nextBeat = now + HEARTBEAT_MS, nextProgress = now + PROGRESS_SENT_EVERY_MS;
    while (!Ended(q)) {
        if (handlers->giveUp && handlers->giveUp(child))
            return 1;
        ULONGLONG due = nextBeat < nextProgress ? nextBeat : nextProgress;
        WaitForSingleObject(q.ready, due > now ? static_cast<DWORD>(due - now) : 0);
        for (UINT message; (message = TakeNotice(q)) != 0;)
            handlers->posted(child, message);
        now = GetTickCount64();
        if (Ended(q))
            break;
        if (now >= nextProgress) {
            LockNotices(child);
            handlers->progress(child);
            UnlockNotices(child);
            nextProgress = now + PROGRESS_SENT_EVERY_MS;
        }
        if (now >= nextBeat) {
            EmitHeartbeat(child);
            nextBeat = now + HEARTBEAT_MS;
        }
    }
    return 0;
}
