// The driver-trace recorder. Each wrapper (recorder_wrappers.cpp) calls the
// driver's own entry point outside any lock (a read may block while the other
// thread polls), then takes the one lock to build its line and hand it to the
// trace writer, which copies it into memory; the writer's own thread puts it on
// disk. Runs of identical polls are held as one pending line with a count.
#include "d2xx/driver_recorder.h"

#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "d2xx/recorder_calls.h"
#include "d2xx/trace_handles.h"
#include "d2xx/trace_header.h"
#include "d2xx/trace_writer.h"

enum : size_t {
    ECHO_BYTES = 1u << 20,
    POLL_LINE_BYTES = 256,
    HEADER_BYTES = 8192,
};

struct PendingPoll {
    bool held;
    uint32_t id;
    FT_STATUS status;
    DWORD rx;
    uint64_t start;
    uint64_t duration;
    uint64_t count;
};

struct Recorder {
    bool active = false;  // under lock
    SRWLOCK lock = SRWLOCK_INIT;
    LONGLONG ticksPerSecond;
    LONGLONG originTicks;
    uint64_t originMicros;  // process age when originTicks was read
    TraceHandleTable handles;
    EchoQueue echo[TRACE_HANDLE_SLOTS];  // per slot of handles
    PendingPoll poll;
    TraceLine line;
};

D2xxApi recorderReal;
static Recorder rec;
static char lineText[TRACE_MAX_LINE_BYTES + 1];

// ---- Time ----

LONGLONG RecorderTicks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

static uint64_t TicksToMicros(LONGLONG ticks)
{
    uint64_t d = ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
    uint64_t f = static_cast<uint64_t>(rec.ticksPerSecond);
    return d / f * 1000000u + d % f * 1000000u / f;
}

static uint64_t StartMicros(LONGLONG start)
{
    return rec.originMicros + TicksToMicros(start - rec.originTicks);
}

// ---- Handles ----

EchoQueue *RecorderEchoOf(FT_HANDLE h)
{
    int slot = TraceHandleSlotOf(&rec.handles, h);
    return slot >= 0 && rec.handles.slots[slot].open ? &rec.echo[slot] : nullptr;
}

void RecorderAddHandle(TraceLine *t, FT_HANDLE h)
{
    TraceAddU(t, "h", TraceHandleId(&rec.handles, h));
}

uint32_t RecorderHandleOpened(FT_HANDLE h)
{
    int slot = TraceHandleOpened(&rec.handles, h);
    if (slot < 0)
        return 0;
    EchoQueue *q = &rec.echo[slot];
    if (!q->ring) {
        uint8_t *storage = static_cast<uint8_t *>(malloc(ECHO_BYTES));
        EchoQueueInit(q, storage, ECHO_BYTES);
    }
    EchoQueueClear(q);
    return rec.handles.slots[slot].id;
}

void RecorderHandleClosed(FT_HANDLE h)
{
    int slot = TraceHandleSlotOf(&rec.handles, h);
    if (slot < 0)
        return;
    TraceHandleClosed(&rec.handles, h);
    free(rec.echo[slot].ring);
    EchoQueueInit(&rec.echo[slot], nullptr, 0);
}

// ---- Lines ----

// Under lock: the held poll line goes out before any other line.
static void WritePendingPoll()
{
    if (!rec.poll.held)
        return;
    char text[POLL_LINE_BYTES];
    TraceLine t = TraceLineOn(text, sizeof text);
    TraceBegin(&t, rec.poll.start, rec.poll.duration, TRACE_FT_GetQueueStatus);
    TraceAddU(&t, "h", rec.poll.id);
    TraceAddStatus(&t, rec.poll.status);
    TraceAddU(&t, "rx", rec.poll.rx);
    if (rec.poll.count > 1)
        TraceAddRepeat(&t, rec.poll.count);
    TraceEnd(&t);
    if (!t.overflow)
        TraceWriterAppend(text, t.len);
    rec.poll.held = false;
}

void RecorderHandOverBeforeCall()
{
    AcquireSRWLockExclusive(&rec.lock);
    bool active = rec.active;
    if (active)
        WritePendingPoll();
    ReleaseSRWLockExclusive(&rec.lock);
    if (active)
        TraceWriterKick();
}

TraceLine *RecorderOpenLine(LONGLONG start, LONGLONG end, int entry)
{
    AcquireSRWLockExclusive(&rec.lock);
    WritePendingPoll();
    rec.line = TraceLineOn(lineText, sizeof lineText);
    TraceBegin(&rec.line, StartMicros(start), TicksToMicros(end - start), entry);
    return &rec.line;
}

void RecorderCloseLine()
{
    TraceEnd(&rec.line);
    if (rec.active) {
        if (!rec.line.overflow) {
            TraceWriterAppend(lineText, rec.line.len);
        } else {
            static const char kDropped[] = "# a call line longer than the format allows was left out\n";
            TraceWriterAppend(kDropped, sizeof kDropped - 1);
        }
    }
    ReleaseSRWLockExclusive(&rec.lock);
}

void RecorderPoll(LONGLONG start, LONGLONG end, FT_HANDLE h, FT_STATUS status, DWORD queued)
{
    AcquireSRWLockExclusive(&rec.lock);
    uint32_t id = TraceHandleId(&rec.handles, h);
    PendingPoll &p = rec.poll;
    if (p.held && p.id == id && p.status == status && p.rx == queued) {
        p.count++;
    } else {
        WritePendingPoll();
        p.held = true;
        p.id = id;
        p.status = status;
        p.rx = queued;
        p.start = StartMicros(start);
        p.duration = TicksToMicros(end - start);
        p.count = 1;
    }
    if (!rec.active)
        p.held = false;
    ReleaseSRWLockExclusive(&rec.lock);
}

// ---- Start and stop ----

bool StartDriverRecording(const wchar_t *path, const char *role, const char *command)
{
    if (rec.active || !appState.d2xxModule)
        return false;
    if (!TraceWriterOpen(path))
        return false;

    // Call times count from the process's creation: the clock's reading now,
    // and the process's age at that reading.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    FILETIME created, exited, kernel, user, now;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    GetSystemTimePreciseAsFileTime(&now);
    rec.originTicks = RecorderTicks();
    ULARGE_INTEGER c = {{created.dwLowDateTime, created.dwHighDateTime}};
    ULARGE_INTEGER n = {{now.dwLowDateTime, now.dwHighDateTime}};
    rec.originMicros = n.QuadPart > c.QuadPart ? (n.QuadPart - c.QuadPart) / 10 : 0;
    rec.ticksPerSecond = frequency.QuadPart > 0 ? frequency.QuadPart : 1;

    // The command may name every serial of a lot: the header grows with it.
    static char fixedHeader[HEADER_BYTES];
    size_t headerCap = HEADER_BYTES + (command ? strlen(command) : 0) * 4;
    char *header = static_cast<char *>(malloc(headerCap));
    if (!header) {
        header = fixedHeader;
        headerCap = sizeof fixedHeader;
    }
    size_t headerLen = BuildTraceHeader(appState.d2xxModule, role, command, header, headerCap);

    AcquireSRWLockExclusive(&rec.lock);
    rec.handles = TraceHandleTable{};
    rec.poll.held = false;
    TraceWriterAppend(header, headerLen);
    rec.active = true;
    ReleaseSRWLockExclusive(&rec.lock);
    if (header != fixedHeader)
        free(header);
    TraceWriterKick();

    recorderReal = appState.d2xx;
    D2xxApi wrapped = recorderReal;
    WrapDriverEntryPoints(&wrapped);
    appState.d2xx = wrapped;
    return true;
}

void StopDriverRecording()
{
    AcquireSRWLockExclusive(&rec.lock);
    bool was = rec.active;
    ReleaseSRWLockExclusive(&rec.lock);
    if (!was)
        return;
    appState.d2xx = recorderReal;
    AcquireSRWLockExclusive(&rec.lock);
    WritePendingPoll();
    rec.active = false;
    for (EchoQueue &q : rec.echo) {
        free(q.ring);
        EchoQueueInit(&q, nullptr, 0);
    }
    rec.handles = TraceHandleTable{};
    ReleaseSRWLockExclusive(&rec.lock);
    TraceWriterClose();
}
