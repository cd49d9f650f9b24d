// The driver trace's file and the thread that writes it. Lines wait in a chain
// of blocks, oldest first; the thread takes the whole chain under the lock (a
// few pointer moves), writes it with the lock released and puts the written
// blocks aside for reuse.
#include "d2xx/trace_writer.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"

enum : size_t {
    BLOCK_BYTES = size_t{64} * 1024u,
    MAX_WAITING_BLOCKS = TRACE_WAITING_BYTES / BLOCK_BYTES,
    MAX_SPARE_BLOCKS = 4,
};
enum : DWORD { WRITE_EVERY_MS = 250 };

struct TraceBlock {
    TraceBlock *next;
    size_t used;
    char bytes[BLOCK_BYTES];
};

struct TraceWriter {
    SRWLOCK lock = SRWLOCK_INIT;  // the chains and counts below; never held over a write
    TraceBlock *first = nullptr;  // waiting to be written, oldest first
    TraceBlock *last = nullptr;   // the one being filled
    size_t blocks = 0;            // in the waiting chain
    TraceBlock *spare = nullptr;  // written, kept for reuse
    size_t spares = 0;
    bool dropping = false;  // the waiting chain was full: lines are left out until it is taken
    uint64_t dropped = 0;   // lines left out since the chain was last taken

    // Set before the thread starts and cleared after it has ended; the file is
    // used by the thread alone in between.
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;  // auto-reset: write now
    HANDLE stop = nullptr;  // manual-reset: write everything, then end
    std::atomic<int> broken{0};  // a write failed: the file is closed, nothing more is kept
};

static TraceWriter w;

// Under lock: a block from the spares or the heap, empty; null when none is left.
static TraceBlock *TakeBlock()
{
    TraceBlock *b = w.spare;
    if (b) {
        w.spare = b->next;
        w.spares--;
    } else {
        b = static_cast<TraceBlock *>(malloc(sizeof(TraceBlock)));
        if (!b)
            return nullptr;
    }
    b->next = nullptr;
    b->used = 0;
    return b;
}

// Under lock: written blocks back to the spares, beyond a few to the heap.
static void GiveBack(TraceBlock *chain)
{
    while (chain) {
        TraceBlock *next = chain->next;
        if (w.spares < MAX_SPARE_BLOCKS) {
            chain->next = w.spare;
            w.spare = chain;
            w.spares++;
        } else {
            free(chain);
        }
        chain = next;
    }
}

void TraceWriterAppend(const char *text, size_t n)
{
    if (n == 0 || w.broken)
        return;
    bool wake = false;
    AcquireSRWLockExclusive(&w.lock);
    size_t room = w.last ? BLOCK_BYTES - w.last->used : 0;
    size_t needed = n > room ? (n - room + BLOCK_BYTES - 1) / BLOCK_BYTES : 0;
    // Every block the line needs is taken before any byte is copied: a line is
    // written whole or not at all.
    TraceBlock *fresh = nullptr;
    size_t got = 0;
    if (!w.dropping && w.blocks + needed <= MAX_WAITING_BLOCKS) {
        for (; got < needed; got++) {
            TraceBlock *b = TakeBlock();
            if (!b)
                break;
            b->next = fresh;
            fresh = b;
        }
    }
    if (w.dropping || got < needed || w.blocks + needed > MAX_WAITING_BLOCKS) {
        GiveBack(fresh);
        w.dropping = true;
        w.dropped++;
        ReleaseSRWLockExclusive(&w.lock);
        TraceWriterKick();
        return;
    }
    while (n > 0) {
        if (!w.last || w.last->used == BLOCK_BYTES) {
            TraceBlock *b = fresh;
            if (!b)
                break;  // never: every block the line needs was taken above
            fresh = b->next;
            b->next = nullptr;
            if (w.last)
                w.last->next = b;
            else
                w.first = b;
            w.last = b;
            w.blocks++;
            // A full block is written without waiting for the next round.
            wake = wake || w.blocks > 1;
        }
        size_t part = BLOCK_BYTES - w.last->used < n ? BLOCK_BYTES - w.last->used : n;
        memcpy(w.last->bytes + w.last->used, text, part);
        w.last->used += part;
        text += part;
        n -= part;
    }
    GiveBack(fresh);  // nothing is left over, but a block is never lost
    ReleaseSRWLockExclusive(&w.lock);
    if (wake)
        TraceWriterKick();
}

void TraceWriterKick()
{
    if (w.wake)
        SetEvent(w.wake);
}

// On the writing thread: the bytes go to the file, through the seam a test can
// slow down. A failed write closes the file for good.
static void WriteOut(const char *bytes, size_t n)
{
    while (n > 0 && !w.broken) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD wrote = 0;
        if (!PlatformWriteTrace(w.file, bytes, chunk, &wrote) || wrote == 0) {
            CloseHandle(w.file);
            w.file = INVALID_HANDLE_VALUE;
            w.broken = 1;
            return;
        }
        bytes += wrote;
        n -= wrote;
    }
}

// On the writing thread: everything handed over so far goes out.
static void WriteWaiting()
{
    AcquireSRWLockExclusive(&w.lock);
    TraceBlock *chain = w.first;
    w.first = nullptr;
    w.last = nullptr;
    w.blocks = 0;
    uint64_t dropped = w.dropped;
    w.dropped = 0;
    w.dropping = false;
    ReleaseSRWLockExclusive(&w.lock);

    for (TraceBlock *b = chain; b; b = b->next)
        WriteOut(b->bytes, b->used);
    // Lines were left out only while the chain just written was full, so the
    // gap they leave is here, after it.
    if (dropped > 0) {
        char note[128];
        int len = snprintf(note, sizeof note,
                           "# %llu lines left out here: the trace file was not written fast enough\n",
                           static_cast<unsigned long long>(dropped));
        if (len > 0 && static_cast<size_t>(len) < sizeof note)
            WriteOut(note, static_cast<size_t>(len));
    }

    AcquireSRWLockExclusive(&w.lock);
    GiveBack(chain);
    ReleaseSRWLockExclusive(&w.lock);
}

static DWORD WINAPI WriteEvery(void *)
{
    HANDLE events[2] = {w.stop, w.wake};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, events, FALSE, WRITE_EVERY_MS);
        WriteWaiting();
        if (r != WAIT_OBJECT_0 + 1 && r != WAIT_TIMEOUT)
            return 0;  // stopped (or the wait itself failed): everything is out
    }
}

static void CloseEvents()
{
    if (w.wake)
        CloseHandle(w.wake);
    if (w.stop)
        CloseHandle(w.stop);
    w.wake = nullptr;
    w.stop = nullptr;
}

bool TraceWriterOpen(const wchar_t *path)
{
    if (w.thread)
        return false;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    w.file = file;
    w.broken = 0;
    w.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    w.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w.thread = w.wake && w.stop ? CreateThread(nullptr, 0, WriteEvery, nullptr, 0, nullptr) : nullptr;
    if (!w.thread) {
        CloseEvents();
        CloseHandle(file);
        w.file = INVALID_HANDLE_VALUE;
        return false;
    }
    return true;
}

void TraceWriterClose()
{
    if (!w.thread)
        return;
    SetEvent(w.stop);
    WaitForSingleObject(w.thread, INFINITE);
    CloseHandle(w.thread);
    w.thread = nullptr;
    CloseEvents();
    if (w.file != INVALID_HANDLE_VALUE)
        CloseHandle(w.file);
    w.file = INVALID_HANDLE_VALUE;
    AcquireSRWLockExclusive(&w.lock);
    // Nothing is left waiting unless a write failed; either way it goes now.
    TraceBlock *all = w.first;
    w.first = nullptr;
    w.last = nullptr;
    w.blocks = 0;
    w.dropping = false;
    w.dropped = 0;
    while (all) {
        TraceBlock *next = all->next;
        free(all);
        all = next;
    }
    while (w.spare) {
        TraceBlock *next = w.spare->next;
        free(w.spare);
        w.spare = next;
    }
    w.spares = 0;
    ReleaseSRWLockExclusive(&w.lock);
}
