// What the test process's files share: its one record (ChildProcess), made by
// RunCliChild and handed as a pointer to what needs it, and the functions of each
// file over it: the lines sent to the parent (console/child_lines.cpp), the
// worker's notices (console/child_notices.cpp), the parent's input
// (console/child_parent.cpp) and a worker stuck unwatched
// (console/child_stall.cpp). For console/child*.cpp only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "common/d2xx_abi.h"
#include "configtest/config_test.h"
#include "configtest/word_probe.h"
#include "console/options.h"
#include "console/original.h"
#include "console/session_guard.h"
#include "records/record.h"

enum : size_t {
    CHILD_LINE_BYTES = 1024,
    // The longest line to the parent: the original configuration, or a log line
    // with every byte escaped.
    CHILD_EMIT_LINE_BYTES =
        (CLI_ORIGINAL_LINE_BYTES > CHILD_LINE_BYTES * 2 ? CLI_ORIGINAL_LINE_BYTES : CHILD_LINE_BYTES * 2) + 2,
};
enum : int { CHILD_NOTICE_QUEUE = 64 };
enum : uint32_t { CHILD_OPEN_NOT_SEEN = 0xFFFFFFFFu };

struct ChildProcess;

// console/child_notices.cpp: how the worker's notices reach this process
// without a window. A log line or data is handled on the worker's thread before
// it goes on; a notice without data is queued for the main thread. They are
// handled one at a time, as a window's messages are, under one lock.
struct ChildNoticeHandlers {
    // A sent notice, on the worker's thread, under the lock.
    void (*sent)(ChildProcess *child, UINT message, const void *data);
    // A queued notice, on the main thread, without the lock (it takes it).
    void (*posted)(ChildProcess *child, UINT message);
    // The progress line, under the lock.
    void (*progress)(ChildProcess *child);
    // Whether to stop waiting for the worker, a few times a second (without the
    // lock): its driver call never returns and nobody else will end this process.
    int (*giveUp)(ChildProcess *child);
};

// The notices posted by the worker and not yet handled, oldest first.
struct ChildNoticeQueue {
    SRWLOCK handling = SRWLOCK_INIT;  // one notice handled at a time
    SRWLOCK lock = SRWLOCK_INIT;      // the fields below
    UINT queued[CHILD_NOTICE_QUEUE] = {};
    int head = 0, count = 0;
    int closed = 0;  // the result is out: posts are dropped
    // Made before the worker exists, set at each post; the handlers likewise.
    HANDLE ready = nullptr;
    const ChildNoticeHandlers *handlers = nullptr;
};

// The hand-over with the parent (console/child_parent.cpp). The watcher thread
// writes the flags; the main thread reads them.
struct ChildParentWatch {
    // The parent has written this adapter's record / the parent's end of the
    // input closed without that (the parent is gone).
    std::atomic<int32_t> recorded{0};
    std::atomic<int32_t> gone{0};
    // The record the parent is about to write for this adapter ("STORE"), kept
    // until the parent says it is stored; written by the watcher before storing
    // is set, read by the main thread once handOverEnded is set.
    CliRecord parentRecord = {};
    std::atomic<int32_t> storing{0};
    // Set by the watcher when the hand-over is over: "RECORDED" came, or the
    // input ended. Made by the main thread before the watcher.
    HANDLE handOverEnded = nullptr;
    int watching = 0;  // the parent's input is watched (main thread)
};

// The test process: one adapter's test. Each field says which thread writes it.
struct ChildProcess {
    // Standard output, a pipe to the parent, and the adapter's log file when
    // asked for: set by the main thread before any other thread exists.
    HANDLE parentOut = nullptr;
    HANDLE logFile = nullptr;
    // One protocol line at a time, from any thread: emitLine is written under emitLock.
    SRWLOCK emitLock = SRWLOCK_INIT;
    char emitLine[CHILD_EMIT_LINE_BYTES] = {};
    // This adapter's record as the parent would write it, for a parent that is
    // gone: written as the lines go out (under the notice lock once the worker
    // exists), read after the hand-over.
    CliRecord record = {};
    // The session guard velquor-cli shares with this process (null without
    // one), and this process's count in it: set before the parent is watched.
    CliSessionGuard *guard = nullptr;
    int guardSlot = 0;
    // The adapter's position in appState.devices, once found (main thread).
    int pickedDevice = -1;
    // What the word probe saw, kept for the record's detail (worker's thread,
    // under the notice lock; read after the worker's end).
    WordProbeRecord words = {};
    // The driver's own FT_Open (set before the worker exists), and the status of
    // the test's first open of its adapter: a refusal with 3 is an adapter
    // another program holds, not a failed part.
    PFN_FT_Open driverOpen = nullptr;
    std::atomic<uint32_t> firstOpenStatus{CHILD_OPEN_NOT_SEEN};
    ChildNoticeQueue notices;
    ChildParentWatch parent;
    // console/child_stall.cpp: a change ended without the original confirmed
    // (worker's thread), and the count of returned driver calls last seen and
    // when it last moved (main thread).
    std::atomic<int32_t> endUnconfirmed{0};
    uint64_t callsSeen = 0;
    ULONGLONG callsMovedTick = 0;
};

// console/child_lines.cpp.
// One protocol line from these fields, written whole (from any thread).
void EmitFields(ChildProcess *child, const char *const *fields, int count);
void Emit(ChildProcess *child, std::initializer_list<const char *> fields);
// A configuration change begins (1) or has ended (0), and for an end whether
// the adapter was read back holding its first read (originalConfirmed).
void EmitChange(ChildProcess *child, int inFlight, int originalConfirmed);
// The first configuration read, whole.
void EmitOriginal(ChildProcess *child, const EepromImage *image);
// Still alive, with the driver calls returned so far.
void EmitHeartbeat(ChildProcess *child);
// Log lines go to the parent and, time-stamped, to the log file, from now on.
void StartChildLog(ChildProcess *child);
// The log file's first lines: tool, station, adapter, test and start time.
void WriteLogHeader(ChildProcess *child, const CliOptions &o);
// The result line, last; kept in the record too.
void EmitResult(ChildProcess *child, const char *verdict, uint32_t status, const char *detail);
// The bit clock's figure ("K"), when the test measured one.
void EmitClock(ChildProcess *child, int32_t ppm);
// The configuration label, the original MaxPower and how the EEPROM stored
// words, from appState.
void EmitConfig(ChildProcess *child);
// The word probe's pair before its first write: "W", the even word's address and
// the original pair, in hexadecimal. The parent writes the pair back if this
// process ends in the middle.
void EmitWords(ChildProcess *child, const WordProbeRecord *words);

// console/child_notices.cpp.
// Installs the delivery, before the worker exists: 0 when it cannot be made.
int StartChildNotices(ChildProcess *child, const ChildNoticeHandlers *handlers);
// On the main thread: handles queued notices, the progress line every quarter
// of a second and the heartbeat every second, until EndChildNotices (0) or
// until giveUp says so (1).
int RunChildNotices(ChildProcess *child);
// The result is out: the loop ends, and later posts are dropped.
void EndChildNotices(ChildProcess *child);
void LockNotices(ChildProcess *child);
void UnlockNotices(ChildProcess *child);

// console/child_parent.cpp: the parent's input, watched on a thread of its own.
// Set by the watcher: the parent's end of the input closed without RECORDED /
// the parent said it wrote the record.
int ChildParentGone(const ChildProcess *child);
int ChildParentRecorded(const ChildProcess *child);
// Stops the test as closing the window does (the parent cancelled, or is gone).
void CancelChildTest();
// Before the test: the hand-over's event.
void PrepareParentWatch(ChildProcess *child);
// Starts the watcher, once the session guard is open (child->guard may be null):
// a parent gone early needs it too.
void WatchParentInput(ChildProcess *child);
// After the test: waits until the parent has stored the record or is gone, and
// then writes the record a parent that is gone did not write. The process's
// exit code.
int EndWithParent(ChildProcess *child, const CliOptions &o);

// console/child_stall.cpp: a worker stuck inside the driver while nobody
// else will end this process.
// A change ended (worker's thread): an end without the original confirmed makes
// whatever comes later a failed restore.
void NoteChangeEnded(ChildProcess *child, int originalConfirmed);
// For ChildNoticeHandlers::giveUp: 1 once no driver call has returned for the
// no-progress limit (core/change_watch.h) and the parent is gone or has written
// the record; inside a change, only when the parent is gone, and the change is
// then given up (a restore failed).
int WorkerHangsUnwatched(ChildProcess *child);
// The result of a test given up that way, under the notice lock: RESTORE FAIL
// for a change given up or an end that did not confirm the original, else ERROR.
void GiveUpHungWorker(ChildProcess *child);
