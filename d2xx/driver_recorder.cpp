// The driver-trace recorder. Each wrapper calls the driver's own entry point
// outside any lock (a read may block while the other thread polls), then takes
// the one lock to build its line and append it to an in-memory buffer of whole
// lines. The buffer goes to the file when it is full, every FLUSH_EVERY_MS from a
// thread of its own, and before every call that is not a write, read or poll, so
// a driver that hangs in an open or an EEPROM program leaves every earlier line
// on disk. Runs of identical polls are held as one pending line with a count.
#include "d2xx/driver_recorder.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "common/driver_trace.h"
#include "core/app_state.h"

#ifndef VQ_VERSION_TEXT
#define VQ_VERSION_TEXT "0.0.0"
#endif

enum : size_t {
    ECHO_BYTES = 1u << 20,
    BUFFER_BYTES = 64u * 1024u,
    POLL_LINE_BYTES = 256,
};
enum : DWORD { FLUSH_EVERY_MS = 250 };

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
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE flusher;
    HANDLE stopFlusher;
    D2xxApi real;
    LONGLONG ticksPerSecond;
    LONGLONG originTicks;
    uint64_t originMicros;  // process age when originTicks was read
    TraceHandleTable handles;
    EchoQueue echo[TRACE_HANDLE_SLOTS];  // per slot of handles
    PendingPoll poll;
    size_t used;
    TraceLine line;
};

static Recorder rec;
static char buffer[BUFFER_BYTES];
static char lineText[TRACE_MAX_LINE_BYTES + 1];

// ---- Pure parts ----

void EchoQueueInit(EchoQueue *q, uint8_t *storage, size_t cap)
{
    q->ring = storage;
    q->cap = storage ? cap : 0;
    q->head = 0;
    q->count = 0;
}

void EchoQueueClear(EchoQueue *q)
{
    q->head = 0;
    q->count = 0;
}

void EchoQueuePush(EchoQueue *q, const void *bytes, size_t n)
{
    if (q->cap == 0 || n == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (n >= q->cap) {
        // Only the newest cap bytes can ever be read back as an echo.
        p += n - q->cap;
        n = q->cap;
        q->head = 0;
        q->count = 0;
    } else if (q->count + n > q->cap) {
        size_t drop = q->count + n - q->cap;
        q->head = (q->head + drop) % q->cap;
        q->count -= drop;
    }
    size_t tail = (q->head + q->count) % q->cap;
    size_t first = q->cap - tail < n ? q->cap - tail : n;
    memcpy(q->ring + tail, p, first);
    memcpy(q->ring, p + first, n - first);
    q->count += n;
}

bool EchoQueueTake(EchoQueue *q, const void *bytes, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    bool same = n <= q->count;
    size_t take = n < q->count ? n : q->count;
    if (same && take > 0) {
        size_t first = q->cap - q->head < take ? q->cap - q->head : take;
        same = memcmp(q->ring + q->head, p, first) == 0 &&
               memcmp(q->ring, p + first, take - first) == 0;
    }
    if (take > 0) {
        q->head = (q->head + take) % q->cap;
        q->count -= take;
    }
    return same;
}

int TraceHandleSlotOf(const TraceHandleTable *table, void *handle)
{
    for (int i = 0; handle && i < TRACE_HANDLE_SLOTS; i++) {
        if (table->slots[i].handle == handle)
            return i;
    }
    return -1;
}

uint32_t TraceHandleId(const TraceHandleTable *table, void *handle)
{
    int slot = TraceHandleSlotOf(table, handle);
    return slot >= 0 ? table->slots[slot].id : 0;
}

int TraceHandleOpened(TraceHandleTable *table, void *handle)
{
    if (!handle)
        return -1;
    uint32_t id = ++table->opened;
    // The same value again, else a free slot, else the closed handle opened first.
    int slot = TraceHandleSlotOf(table, handle);
    for (int i = 0; slot < 0 && i < TRACE_HANDLE_SLOTS; i++) {
        if (!table->slots[i].handle)
            slot = i;
    }
    if (slot < 0) {
        for (int k = 0; k < TRACE_HANDLE_SLOTS; k++) {
            const TraceHandleSlot &s = table->slots[k];
            if (!s.open && (slot < 0 || s.id < table->slots[slot].id))
                slot = k;
        }
    }
    if (slot < 0)
        return -1;
    table->slots[slot] = TraceHandleSlot{handle, id, true};
    return slot;
}

void TraceHandleClosed(TraceHandleTable *table, void *handle)
{
    int slot = TraceHandleSlotOf(table, handle);
    if (slot >= 0)
        table->slots[slot].open = false;
}

bool ReplaceProfilePrefix(const wchar_t *path, const wchar_t *profile, wchar_t *out, size_t cap)
{
    static const wchar_t kProfile[] = L"%USERPROFILE%";
    if (cap == 0)
        return false;
    out[0] = L'\0';
    size_t plen = profile ? wcslen(profile) : 0;
    while (plen > 0 && (profile[plen - 1] == L'\\' || profile[plen - 1] == L'/'))
        plen--;
    const wchar_t *rest = path;
    const wchar_t *prefix = L"";
    if (plen > 0 && wcslen(path) >= plen) {
        bool same = true;
        for (size_t i = 0; i < plen && same; i++)
            same = towlower(path[i]) == towlower(profile[i]);
        wchar_t next = path[plen];
        if (same && (next == L'\0' || next == L'\\' || next == L'/')) {
            rest = path + plen;
            prefix = kProfile;
        }
    }
    if (wcslen(prefix) + wcslen(rest) >= cap)
        return false;
    wcscpy(out, prefix);
    wcscat(out, rest);
    return true;
}

void TraceHeaderValue(const char *text, char *out, size_t cap)
{
    static const char kHex[] = "0123456789abcdef";
    if (cap == 0)
        return;
    size_t len = 0;
    for (const char *p = text; p && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c <= 0x7E) {
            if (len + 1 >= cap)
                break;
            out[len++] = static_cast<char>(c);
        } else {
            if (len + 4 >= cap)
                break;
            out[len++] = '\\';
            out[len++] = 'x';
            out[len++] = kHex[c >> 4];
            out[len++] = kHex[c & 0xF];
        }
    }
    out[len] = '\0';
}

// ---- The file ----

static void WriteOut(const char *bytes, size_t n)
{
    while (n > 0 && rec.file != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        if (!WriteFile(rec.file, bytes, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) {
            // A full disk or a lost volume: recording stops, the test goes on.
            CloseHandle(rec.file);
            rec.file = INVALID_HANDLE_VALUE;
            return;
        }
        bytes += wrote;
        n -= wrote;
    }
}

// Under lock.
static void FlushBuffer()
{
    if (rec.used > 0)
        WriteOut(buffer, rec.used);
    rec.used = 0;
}

// Under lock: one whole line into the buffer (or straight out when longer).
static void AppendText(const char *text, size_t n)
{
    if (n > BUFFER_BYTES - rec.used)
        FlushBuffer();
    if (n > BUFFER_BYTES) {
        WriteOut(text, n);
        return;
    }
    memcpy(buffer + rec.used, text, n);
    rec.used += n;
}

static void AppendHeader(const char *key, const char *value)
{
    char line[1200];
    char escaped[1024];
    // A long value (a run's command with a lot's serials) is kept whole: each
    // byte escaped takes at most four.
    size_t room = value ? strlen(value) * 4 + 1 : 1;
    char *big = room > sizeof escaped ? static_cast<char *>(malloc(room + 64)) : nullptr;
    char *text = big ? big : escaped;
    TraceHeaderValue(value, text, big ? room : sizeof escaped);
    size_t klen = strlen(key), vlen = strlen(text);
    if (big || klen + vlen + 2 > sizeof line) {
        AppendText(key, klen);
        AppendText(" ", 1);
        AppendText(text, vlen);
        AppendText("\n", 1);
        free(big);
        return;
    }
    memcpy(line, key, klen);
    line[klen] = ' ';
    memcpy(line + klen + 1, text, vlen);
    line[klen + 1 + vlen] = '\n';
    AppendText(line, klen + vlen + 2);
}

// ---- Time ----

static LONGLONG Ticks()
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

// Under lock: the queue of bytes written on a handle, or null.
static EchoQueue *EchoOf(FT_HANDLE h)
{
    int slot = TraceHandleSlotOf(&rec.handles, h);
    return slot >= 0 && rec.handles.slots[slot].open ? &rec.echo[slot] : nullptr;
}

static uint32_t IdOf(FT_HANDLE h)
{
    return TraceHandleId(&rec.handles, h);
}

// Under lock: a handle FT_Open just gave out, with an empty queue.
static uint32_t AddHandle(FT_HANDLE h)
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

// Under lock: after a successful close the handle's queue is no longer needed.
static void DropHandle(FT_HANDLE h)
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
        AppendText(text, t.len);
    rec.poll.held = false;
}

// Before a call that may block for long (anything but a write, read or poll):
// everything recorded so far goes to disk first.
static void FlushBeforeCall()
{
    AcquireSRWLockExclusive(&rec.lock);
    if (rec.active) {
        WritePendingPoll();
        FlushBuffer();
    }
    ReleaseSRWLockExclusive(&rec.lock);
}

// Takes the lock and starts the call's line; CloseLine appends it and releases.
static TraceLine *OpenLine(LONGLONG start, LONGLONG end, int entry)
{
    AcquireSRWLockExclusive(&rec.lock);
    WritePendingPoll();
    rec.line = TraceLineOn(lineText, sizeof lineText);
    TraceBegin(&rec.line, StartMicros(start), TicksToMicros(end - start), entry);
    return &rec.line;
}

static void CloseLine()
{
    TraceEnd(&rec.line);
    if (rec.active) {
        if (!rec.line.overflow) {
            AppendText(lineText, rec.line.len);
        } else {
            static const char kDropped[] = "# a call line longer than the format allows was left out\n";
            AppendText(kDropped, sizeof kDropped - 1);
        }
    }
    ReleaseSRWLockExclusive(&rec.lock);
}

static void AddH(TraceLine *t, FT_HANDLE h)
{
    TraceAddU(t, "h", IdOf(h));
}

// ---- The wrappers ----

static FT_STATUS WINAPI RecCreateDeviceInfoList(DWORD *count)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_CreateDeviceInfoList(count);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_CreateDeviceInfoList);
    TraceAddStatus(t, st);
    TraceAddU(t, "count", count ? *count : 0);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecGetDeviceInfoDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id,
                                               DWORD *locId, void *serial, void *description,
                                               FT_HANDLE *handle)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st =
        rec.real.FT_GetDeviceInfoDetail(index, flags, type, id, locId, serial, description, handle);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_GetDeviceInfoDetail);
    TraceAddU(t, "index", index);
    TraceAddStatus(t, st);
    if (st == FT_OK) {
        TraceAddHex(t, "flags", flags ? *flags : 0, 1);
        TraceAddU(t, "type", type ? *type : 0);
        TraceAddHex(t, "id", id ? *id : 0, 8);
        TraceAddHex(t, "loc", locId ? *locId : 0, 4);
        TraceAddText(t, "serial", static_cast<const char *>(serial), TRACE_SERIAL_BYTES);
        TraceAddText(t, "desc", static_cast<const char *>(description), TRACE_DESCRIPTION_BYTES);
        TraceAddU(t, "handle", handle && *handle ? 1 : 0);
    }
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecOpen(int index, FT_HANDLE *handle)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_Open(index, handle);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_Open);
    TraceAddU(t, "index", static_cast<uint32_t>(index));
    TraceAddStatus(t, st);
    TraceAddU(t, "h", st == FT_OK && handle && *handle ? AddHandle(*handle) : 0);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecClose(FT_HANDLE h)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_Close(h);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_Close);
    AddH(t, h);
    TraceAddStatus(t, st);
    if (st == FT_OK)
        DropHandle(h);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetBaudRate(FT_HANDLE h, ULONG baud)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetBaudRate(h, baud);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetBaudRate);
    AddH(t, h);
    TraceAddU(t, "baud", baud);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetDataCharacteristics(h, bits, stop, parity);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetDataCharacteristics);
    AddH(t, h);
    TraceAddU(t, "bits", bits);
    TraceAddU(t, "stop", stop);
    TraceAddU(t, "parity", parity);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetFlowControl(h, flow, xon, xoff);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetFlowControl);
    AddH(t, h);
    TraceAddU(t, "flow", flow);
    TraceAddU(t, "xon", xon);
    TraceAddU(t, "xoff", xoff);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetTimeouts(h, readMs, writeMs);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetTimeouts);
    AddH(t, h);
    TraceAddU(t, "read", readMs);
    TraceAddU(t, "write", writeMs);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetUSBParameters(FT_HANDLE h, ULONG in, ULONG out)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetUSBParameters(h, in, out);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetUSBParameters);
    AddH(t, h);
    TraceAddU(t, "in", in);
    TraceAddU(t, "out", out);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecSetLatencyTimer(FT_HANDLE h, UCHAR ms)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetLatencyTimer(h, ms);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetLatencyTimer);
    AddH(t, h);
    TraceAddU(t, "ms", ms);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecPurge(FT_HANDLE h, ULONG mask)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_Purge(h, mask);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_Purge);
    AddH(t, h);
    TraceAddU(t, "mask", mask);
    TraceAddStatus(t, st);
    // The bytes read after a purge of the receive queue are compared with the
    // bytes written after it, whatever the purge answered.
    EchoQueue *q = EchoOf(h);
    if (q && (mask & FT_PURGE_RX))
        EchoQueueClear(q);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecWrite(FT_HANDLE h, void *bytes, DWORD n, DWORD *written)
{
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_Write(h, bytes, n, written);
    LONGLONG e = Ticks();
    uint64_t hash = TraceHash(bytes, bytes ? n : 0);
    DWORD w = written ? *written : 0;
    TraceLine *t = OpenLine(s, e, TRACE_FT_Write);
    AddH(t, h);
    TraceAddU(t, "n", n);
    TraceAddHex(t, "hash", hash, 16);
    TraceAddStatus(t, st);
    TraceAddU(t, "written", w);
    EchoQueue *q = EchoOf(h);
    if (q && bytes)
        EchoQueuePush(q, bytes, w < n ? w : n);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecRead(FT_HANDLE h, void *bytes, DWORD n, DWORD *got)
{
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_Read(h, bytes, n, got);
    LONGLONG e = Ticks();
    DWORD g = got ? *got : 0;
    size_t k = bytes ? (g < n ? g : n) : 0;
    TraceLine *t = OpenLine(s, e, TRACE_FT_Read);
    AddH(t, h);
    TraceAddU(t, "n", n);
    TraceAddStatus(t, st);
    TraceAddU(t, "got", g);
    EchoQueue *q = EchoOf(h);
    if (q && EchoQueueTake(q, bytes, k))
        TraceAddHex(t, "echo", TraceHash(bytes, k), 16);
    else
        TraceAddBytes(t, "data", bytes, k);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecGetQueueStatus(FT_HANDLE h, DWORD *rx)
{
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_GetQueueStatus(h, rx);
    LONGLONG e = Ticks();
    DWORD queued = rx ? *rx : 0;
    AcquireSRWLockExclusive(&rec.lock);
    uint32_t id = IdOf(h);
    PendingPoll &p = rec.poll;
    if (p.held && p.id == id && p.status == st && p.rx == queued) {
        p.count++;
    } else {
        WritePendingPoll();
        p.held = true;
        p.id = id;
        p.status = st;
        p.rx = queued;
        p.start = StartMicros(s);
        p.duration = TicksToMicros(e - s);
        p.count = 1;
    }
    if (!rec.active)
        p.held = false;
    ReleaseSRWLockExclusive(&rec.lock);
    return st;
}

static FT_STATUS WINAPI RecSetRts(FT_HANDLE h)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_SetRts(h);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_SetRts);
    AddH(t, h);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecClrRts(FT_HANDLE h)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_ClrRts(h);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_ClrRts);
    AddH(t, h);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecEeRead(FT_HANDLE h, FT_PROGRAM_DATA *data)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_EE_Read(h, data);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_EE_Read);
    AddH(t, h);
    TraceAddStatus(t, st);
    if (st == FT_OK && data)
        TraceAddRecord(t, *data);
    CloseLine();
    return st;
}

static FT_STATUS WINAPI RecEeProgram(FT_HANDLE h, FT_PROGRAM_DATA *data)
{
    FlushBeforeCall();
    LONGLONG s = Ticks();
    FT_STATUS st = rec.real.FT_EE_Program(h, data);
    TraceLine *t = OpenLine(s, Ticks(), TRACE_FT_EE_Program);
    AddH(t, h);
    if (data)
        TraceAddRecord(t, *data);
    TraceAddStatus(t, st);
    CloseLine();
    return st;
}

// ---- Start and stop ----

static DWORD WINAPI FlushEvery(void *)
{
    while (WaitForSingleObject(rec.stopFlusher, FLUSH_EVERY_MS) == WAIT_TIMEOUT) {
        AcquireSRWLockExclusive(&rec.lock);
        if (rec.active)
            FlushBuffer();
        ReleaseSRWLockExclusive(&rec.lock);
    }
    return 0;
}

// The loaded driver's file version "a.b.c.d", or "?". The version functions are
// looked up at run time so that the program's imports stay as they are.
static void DriverFileVersion(const wchar_t *path, char *out, size_t cap)
{
    typedef DWORD(WINAPI * SizeFn)(LPCWSTR, LPDWORD);
    typedef BOOL(WINAPI * InfoFn)(LPCWSTR, DWORD, DWORD, LPVOID);
    typedef BOOL(WINAPI * QueryFn)(LPCVOID, LPCWSTR, LPVOID *, PUINT);
    strncpy(out, "?", cap);
    HMODULE version = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!version)
        return;
    SizeFn size = reinterpret_cast<SizeFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(version, "GetFileVersionInfoSizeW")));
    InfoFn info = reinterpret_cast<InfoFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(version, "GetFileVersionInfoW")));
    QueryFn query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(version, "VerQueryValueW")));
    DWORD ignored = 0;
    DWORD bytes = size && info && query ? size(path, &ignored) : 0;
    void *block = bytes ? malloc(bytes) : nullptr;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedLen = 0;
    if (block && info(path, 0, bytes, block) &&
        query(block, L"\\", reinterpret_cast<void **>(&fixed), &fixedLen) && fixed &&
        fixedLen >= sizeof *fixed && fixed->dwSignature == 0xFEEF04BDu) {
        char text[64];
        wsprintfA(text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                  LOWORD(fixed->dwFileVersionLS));
        strncpy(out, text, cap);
        out[cap - 1] = '\0';
    }
    free(block);
    FreeLibrary(version);
}

static void ToUtf8Text(const wchar_t *text, char *out, size_t cap)
{
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(cap), nullptr, nullptr))
        out[0] = '\0';
}

static void WriteHeader(const char *role, const char *command)
{
    static const char kMagic[] = "\n";
    AppendText(kTraceMagicLine, strlen(kTraceMagicLine));
    AppendText(kMagic, 1);
    AppendHeader("tool", VQ_VERSION_TEXT);

    static wchar_t module[4096];
    DWORD n = GetModuleFileNameW(appState.d2xxModule, module, 4096);
    if (n == 0 || n >= 4096)
        module[0] = L'\0';
    static wchar_t shown[4200];
    wchar_t profile[1024];
    DWORD plen = GetEnvironmentVariableW(L"USERPROFILE", profile, 1024);
    if (plen == 0 || plen >= 1024)
        profile[0] = L'\0';
    if (!ReplaceProfilePrefix(module, profile, shown, 4200))
        shown[0] = L'\0';
    char driver[1100];
    ToUtf8Text(shown, driver, 1000);
    char version[64];
    DriverFileVersion(module, version, sizeof version);
    size_t dlen = strlen(driver);
    driver[dlen] = ' ';
    strcpy(driver + dlen + 1, version);
    AppendHeader("driver", driver);

    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOW *);
    RtlGetVersionFn getVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW os = {};
    os.dwOSVersionInfoSize = sizeof os;
    char windows[48] = "?";
    if (getVersion && getVersion(&os) == 0)
        wsprintfA(windows, "%lu.%lu.%lu", os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber);
    AppendHeader("windows", windows);

    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        name[0] = L'\0';
    char computer[64];
    ToUtf8Text(name, computer, sizeof computer);
    AppendHeader("computer", computer);
    AppendHeader("role", role);
    AppendHeader("command", command);
}

bool StartDriverRecording(const wchar_t *path, const char *role, const char *command)
{
    if (rec.active || !appState.d2xxModule)
        return false;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;

    // Call times count from the process's creation: the clock's reading now,
    // and the process's age at that reading.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    FILETIME created, exited, kernel, user, now;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    GetSystemTimePreciseAsFileTime(&now);
    rec.originTicks = Ticks();
    ULARGE_INTEGER c = {{created.dwLowDateTime, created.dwHighDateTime}};
    ULARGE_INTEGER n = {{now.dwLowDateTime, now.dwHighDateTime}};
    rec.originMicros = n.QuadPart > c.QuadPart ? (n.QuadPart - c.QuadPart) / 10 : 0;
    rec.ticksPerSecond = frequency.QuadPart > 0 ? frequency.QuadPart : 1;

    AcquireSRWLockExclusive(&rec.lock);
    rec.file = file;
    rec.used = 0;
    rec.handles = TraceHandleTable{};
    rec.poll.held = false;
    WriteHeader(role, command);
    FlushBuffer();
    rec.active = true;
    ReleaseSRWLockExclusive(&rec.lock);

    rec.stopFlusher = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    rec.flusher = rec.stopFlusher ? CreateThread(nullptr, 0, FlushEvery, nullptr, 0, nullptr) : nullptr;

    rec.real = appState.d2xx;
    D2xxApi wrapped = rec.real;
#define VQ_REC_WRAP(slot, wrapper) \
    if (wrapped.slot)              \
        wrapped.slot = wrapper;
    VQ_REC_WRAP(FT_CreateDeviceInfoList, RecCreateDeviceInfoList)
    VQ_REC_WRAP(FT_GetDeviceInfoDetail, RecGetDeviceInfoDetail)
    VQ_REC_WRAP(FT_Open, RecOpen)
    VQ_REC_WRAP(FT_Close, RecClose)
    VQ_REC_WRAP(FT_SetBaudRate, RecSetBaudRate)
    VQ_REC_WRAP(FT_SetDataCharacteristics, RecSetDataCharacteristics)
    VQ_REC_WRAP(FT_SetFlowControl, RecSetFlowControl)
    VQ_REC_WRAP(FT_SetTimeouts, RecSetTimeouts)
    VQ_REC_WRAP(FT_SetUSBParameters, RecSetUSBParameters)
    VQ_REC_WRAP(FT_SetLatencyTimer, RecSetLatencyTimer)
    VQ_REC_WRAP(FT_Purge, RecPurge)
    VQ_REC_WRAP(FT_Write, RecWrite)
    VQ_REC_WRAP(FT_Read, RecRead)
    VQ_REC_WRAP(FT_GetQueueStatus, RecGetQueueStatus)
    VQ_REC_WRAP(FT_SetRts, RecSetRts)
    VQ_REC_WRAP(FT_ClrRts, RecClrRts)
    VQ_REC_WRAP(FT_EE_Read, RecEeRead)
    VQ_REC_WRAP(FT_EE_Program, RecEeProgram)
#undef VQ_REC_WRAP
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
    appState.d2xx = rec.real;
    if (rec.flusher) {
        SetEvent(rec.stopFlusher);
        WaitForSingleObject(rec.flusher, INFINITE);
        CloseHandle(rec.flusher);
        rec.flusher = nullptr;
    }
    if (rec.stopFlusher)
        CloseHandle(rec.stopFlusher);
    rec.stopFlusher = nullptr;
    AcquireSRWLockExclusive(&rec.lock);
    WritePendingPoll();
    FlushBuffer();
    rec.active = false;
    if (rec.file != INVALID_HANDLE_VALUE)
        CloseHandle(rec.file);
    rec.file = INVALID_HANDLE_VALUE;
    for (EchoQueue &q : rec.echo) {
        free(q.ring);
        EchoQueueInit(&q, nullptr, 0);
    }
    rec.handles = TraceHandleTable{};
    ReleaseSRWLockExclusive(&rec.lock);
}
