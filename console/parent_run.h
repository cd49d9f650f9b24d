// The parent's run of `test` as one record: the slot each adapter's test
// process runs in, the run's listing, outputs, limits and session guard
// (CliRun, owned by RunCliTest and handed to the functions that need it), and
// the run made ready (console/parent_run.cpp). The listing and the choice of
// adapters (console/parent_adapters.h) fill the slots, the children are started
// (console/parent_start.h), read (console/parent_lines.h), run and recorded
// (console/parent_children.h), and the run (console/parent.cpp) drives them.
// Only the parent's files include it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "configtest/config_test.h"
#include "console/options.h"
#include "console/original.h"
#include "console/run_text.h"
#include "console/session_guard.h"
#include "core/device_entry.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_match.h"
#include "records/record.h"
#include "records/record_files.h"

enum : DWORD {
    LOOP_WAIT_MS = 200,
    // A test process's progress is shown on standard error at most this often.
    PROGRESS_SHOWN_EVERY_MS = 1000,
    READER_DRAIN_MS = 5000,
    // How long a child ended from here may take to be gone before its record
    // says it could not be ended.
    CHILD_END_WAIT_MS = 10000,
    CLOSE_EVENT_WAIT_MS = 4500,
};
enum : int {
    MAX_CHILDREN = CLI_MAX_ADAPTERS,
    // A line of the list or the table on standard output.
    OUT_LINE_BYTES = 4096,
    // A test process's protocol line as its reader takes it: the original
    // configuration line is the longest.
    CHILD_LINE_READ_BYTES = 4 * 4096,
    // Driver indices without details named one by one; more are counted.
    SKIPPED_NAMED = 8,
    // The longest command line CreateProcessW takes, terminator included.
    CMD_UNITS = 32768,
};

enum SlotState { SLOT_QUEUED, SLOT_RUNNING, SLOT_DONE };
enum FinishKind { FINISH_NONE, FINISH_ENDED, FINISH_RESULT, FINISH_STUCK, FINISH_UNSTARTED };

struct CliRun;

struct ChildSlot {
    CliRun *run;  // the run it belongs to, for its reader and finisher threads
    DeviceEntry device;
    // Listed as held by another program: recorded, never started.
    int inUse;
    // Where this adapter's twins (entries at its port with its serial) sat in
    // the parent's list, when it has any: the child tells them apart by it.
    TwinLayout twins;
    CliRecord record;
    SlotState state;
    HANDLE process;
    HANDLE toChild;    // the child's standard input
    HANDLE fromChild;  // the child's standard output
    HANDLE reader;
    // Written by the reader thread, read by the main thread, under lock.
    SRWLOCK lock;
    char stage[40];
    int percent;
    int resultSeen;
    ULONGLONG lastLineTick;  // the last sign of progress: the start, or a heartbeat that moved on
    uint64_t callsReturned;  // the child's count of returned driver calls, last heard
    int changeInFlight;      // between the child's "E 1" and "E 0"
    int endUnconfirmed;      // a change ended without the original confirmed ("E 0 0")
    int haveOriginal;
    EepromImage original;    // the child's first configuration read
    CliOriginalWords words;  // the word probe's pair, once announced
    int recorded;            // the record is written: nothing from the child counts any more
    // Writes to toChild, from the main thread and the finisher, one at a time.
    SRWLOCK inputLock;
    // Set by the main thread before the finisher starts; the finisher's own after.
    FinishKind finishing;
    HANDLE finisher;
    std::atomic<int> finished;  // the finisher is done with the slot
    int stoppedAnswering;    // ended after it stopped answering (the finisher's)
    // Main thread only.
    char shownStage[40];
    int shownPercent;
    ULONGLONG lastShownTick;
};

// The run of `test` (and, for its listing, of `list`): one record, owned by
// the command's function and handed to each function that needs it. The
// reader and finisher threads reach it through their slot's `run`.
struct CliListing {
    // The adapters the driver listed, and the indices it gave no details for.
    DeviceEntry listed[CLI_MAX_ADAPTERS];
    int32_t count;
    uint32_t driverCount;  // the driver's count: more than CLI_MAX_ADAPTERS were not all listed
    EnumSkipped skipped[CLI_MAX_ADAPTERS];
    int32_t skippedCount;
    // The run's command as the driver traces name it (UTF-8), when recording.
    char *traceCommand;
};

struct CliRun {
    CliListing listing;
    ChildSlot slots[MAX_CHILDREN];
    int slotCount;
    // The adapters the run leaves out, each with its reason.
    CliLeftOut leftOut[CLI_MAX_ADAPTERS];
    int leftOutCount;
    CliRecordOutputs outputs;
    // A child sends a heartbeat every second with its count of returned driver
    // calls; a child whose count stands still this long has stopped answering
    // (stuck inside a driver call), whatever other lines it still sends.
    DWORD noProgressLimitMs;
    // Set by Ctrl+C, the console's close or the session's end (their handlers'
    // threads); read everywhere.
    std::atomic<int> userCancelled;
    std::atomic<int> recordLost;   // a record could not be written to every file asked for
    std::atomic<int> recordsMade;  // records made so far, for the "k of n done" line
    // Set by a reader or finisher when its child's output ends or its record is
    // made: the main loop wakes at once even when more children run than one
    // wait can name.
    HANDLE childEnded;
    HANDLE allEnded;  // set when no child runs any more (for the console's close)
    // One rescue at a time: they share the driver's list.
    SRWLOCK rescueLock;
    // Shared with the children: their changes in flight, for the session's end.
    CliSessionGuard *sessionGuard;
    HANDLE guardMapping;
    HANDLE guardWake;  // the session window's wake event, inherited with the mapping
};

// A slot's place in its run, as the session guard and the child's command name it.
inline int SlotIndex(const ChildSlot *slot)
{
    return static_cast<int>(slot - slot->run->slots);
}

// console/parent_run.cpp: the run made ready before its adapters are listed
// (its limits, its lock, each slot's way back to it); and the trace folder's
// DIR\name, or false when it does not fit. (Lines on the standard streams are
// records/io.h's and say.h's.)
void BeginRun(CliRun *run);
bool TracePath(const CliOptions &o, const wchar_t *name, wchar_t *path);
