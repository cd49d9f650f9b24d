// A test process whose worker is stuck inside the driver while nobody else will
// end it: its parent is gone, or wrote its record and let it go. The parent
// ends a child that makes no progress; without one the child itself must, or it
// would wait for ever, holding its adapter and never writing its record.
// Progress is what the parent counts too: a driver call that has returned.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "console/child_internal.h"
#include "console/original.h"
#include "core/app_state.h"
#include "core/change_watch.h"
#include "core/config_verdict.h"
#include "core/front_end.h"
#include "core/worker_link.h"
#include "d2xx/call_progress.h"
#include "records/verdict.h"

void NoteChangeEnded(ChildProcess *child, int originalConfirmed)
{
    if (!originalConfirmed)
        child->endUnconfirmed = 1;
}

int WorkerHangsUnwatched(ChildProcess *child)
{
    uint64_t calls = DriverCallsReturned();
    ULONGLONG now = GetTickCount64();
    if (child->callsMovedTick == 0 || calls != child->callsSeen) {
        child->callsSeen = calls;
        child->callsMovedTick = now;
        return 0;
    }
    // Inside a change only a parent that is gone leaves it to this process: one
    // that wrote the record left the change to finish. It is given up as the
    // window gives up a stalled change, by the same limit.
    if (EepromChangeInFlight())
        return ChildParentGone(child) && AbandonStalledChange();
    if (!ChildParentGone(child) && !ChildParentRecorded(child))
        return 0;
    return now - child->callsMovedTick >= ChangeStallLimitMs();
}

void GiveUpHungWorker(ChildProcess *child)
{
    LockNotices(child);
    EndChildNotices(child);  // what the worker might still post is dropped
    wchar_t line[200];
    swprintf(line, sizeof line / sizeof line[0],
             L"No driver call has returned for %lu s and velquor-cli no longer waits for this "
             L"test: it ends without its result.",
             static_cast<unsigned long>(ChangeStallLimitMs() / 1000u));
    AppendLog(line);
    static CliRecord r;
    r = child->record;
    if (ChangeAbandoned()) {
        DescribeRescue(RESCUE_NO_ANSWER, 0, 0, 0, &r);
    } else if (child->endUnconfirmed) {
        appState.configVerdict = CONFIG_RESTORE_FAILED;
        DescribeUnconfirmedEnd(0, 0, &r);
    } else {
        SetCliVerdict(&r, CLI_VERDICT_ERROR);
        snprintf(r.detail, sizeof r.detail, "the test process stopped answering");
    }
    // A restore that failed names the configuration so, with the MaxPower first read.
    if (appState.configVerdict == CONFIG_RESTORE_FAILED)
        EmitConfig(child);
    EmitResult(child, r.verdict, 0, r.detail);
    UnlockNotices(child);
}
