// The replay's timing: the recorded times of the followed recording, counted
// from its latest FT_Write, say when a recorded answer may be given and when the
// call answered from it may return; the wait itself ends in a short spin so it
// neither comes early nor overshoots by a scheduler tick.
#include "vdev/replay_internal.h"

#include <atomic>

namespace {

// Far beyond any real driver call; keeps a damaged time from holding a call for ever.
const double MAX_WAIT_US = 60e6;
// The longest a poll is held for a recorded answer that is about to come: the
// speed worker never waits longer than this between two polls (Sleep(1) at most).
const double POLL_HOLD_US = 2000.0;
// How late a native delay wakes up here (µs): waits end in a short spin that long.
std::atomic<double> g_overshootUs(1000.0);

// Waits until `due` on NowUs's clock with a fine grain: a native delay wakes a
// little early, a spin does the rest. Sleep(1) would overshoot by up to a
// millisecond, a large part of a 4096-byte chunk at 3 Mbaud (13.7 ms).
void WaitUntilUs(double due)
{
    for (;;) {
        double left = due - NowUs();
        if (left <= 0)
            return;
        double margin = g_overshootUs.load() + 200.0;
        if (left > margin + 100.0) {
            double ask = left - margin;
            double before = NowUs();
            if (g_replay->delay) {
                LARGE_INTEGER interval;
                interval.QuadPart = -static_cast<LONGLONG>(ask * 10.0);
                g_replay->delay(FALSE, &interval);
            } else {
                Sleep(static_cast<DWORD>(ask / 1000.0));
            }
            double late = NowUs() - before - ask;
            double est = g_overshootUs.load();
            est = late > est ? late : est * 0.99 + (late > 0 ? late : 0) * 0.01;
            g_overshootUs.store(est < 100.0 ? 100.0 : est > 20000.0 ? 20000.0 : est);
        } else {
            SwitchToThread();
        }
    }
}

// The moment this thread's current call may return: waited for by ReplayWaitDue
// once the entry point has written its trace line, so that writing the line
// (a file write and a lock across processes) happens inside the recorded time
// instead of after it.
thread_local double t_due = 0;

}  // namespace

double NowUs()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_replay->origin.QuadPart) * 1e6 /
           static_cast<double>(g_replay->freq.QuadPart);
}

// Whether a recorded start has come on this candidate's anchored clock.
bool TimeHasCome(const Candidate &c, const ReplayLine &l, double now)
{
    if (g_replay->instant || !c.anchored)
        return true;
    return static_cast<double>(c.recAnchor) + (now - c.repAnchor) * g_replay->speed >= static_cast<double>(l.start);
}

// True when line l's recorded start comes within POLL_HOLD_US from now.
bool DueWithinHold(const Candidate &c, const ReplayLine &l, double now)
{
    if (g_replay->instant || !c.anchored)
        return true;
    double startIn = (static_cast<double>(l.start) - static_cast<double>(c.recAnchor)) / g_replay->speed -
                     (now - c.repAnchor);
    return startIn <= POLL_HOLD_US;
}

// When a call answered from line l may return, on NowUs's clock.
double DueUs(const Candidate &c, const ReplayLine &l)
{
    if (g_replay->instant || !c.anchored)
        return 0;
    uint64_t end = l.start + l.duration;
    double after = end > c.recAnchor ? static_cast<double>(end - c.recAnchor) / g_replay->speed : 0;
    return c.repAnchor + (after < MAX_WAIT_US ? after : MAX_WAIT_US);
}

void Leave(double due)
{
    LeaveCriticalSection(&g_replay->lock);
    t_due = due;
}

void ReplayWaitDue()
{
    double due = t_due;
    t_due = 0;
    if (due > 0)
        WaitUntilUs(due);
}
