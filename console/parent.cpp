// The parent role's run of `test`: one child process per adapter (at most --jobs
// at once), their progress on standard error, each adapter's record written as
// soon as it is known, the table, the summary and the exit code. The state
// record is one per process, so every adapter's test runs in a child of its own;
// a child that dies or stops answering gives an ERROR record and the others go
// on. The adapters are listed and chosen in console/parent_adapters.cpp, the
// children are started in console/parent_start.cpp and run in
// console/parent_children.cpp.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/wtext.h"
#include "console/host.h"
#include "console/options.h"
#include "console/parent_adapters.h"
#include "console/parent_children.h"
#include "console/parent_run.h"
#include "console/parent_start.h"
#include "console/preflight.h"
#include "console/run_text.h"
#include "console/session_guard.h"
#include "console/session_window.h"
#include "d2xx/device_match.h"
#include "records/db.h"
#include "records/io.h"
#include "records/record.h"
#include "records/record_files.h"
#include "records/say.h"
#include "records/spool.h"

// The run the console's control handler and the session's end act on: they are
// called by the system with no context of their own. Set before either is
// installed, for the rest of the process.
static CliRun *activeRun;

static BOOL WINAPI OnConsoleControl(DWORD event)
{
    activeRun->userCancelled = 1;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console ends this process when the handler returns: give the
    // children the cancel first and wait a little for them. They finish any
    // restore on their own, since nothing here can kill them.
    if (activeRun->allEnded)
        WaitForSingleObject(activeRun->allEnded, CLOSE_EVENT_WAIT_MS);
    return TRUE;
}

// The session ends whatever was answered: the run stops at once (no waiting
// adapter starts, every test process is told to cancel and to put back a change
// in flight), since Windows gives the processes only a few seconds more.
static void OnSessionEnd()
{
    ErrLine("velquor-cli: Windows is ending the session.");
    activeRun->userCancelled = 1;
    if (activeRun->childEnded)
        SetEvent(activeRun->childEnded);  // wakes the loop that sends the cancel
}

// The session guard and its window; when they cannot be had, every queued
// adapter's record says plainly why it was not tested.
static void StartGuard(CliRun *run)
{
    DWORD guardError = ERROR_SUCCESS;
    CliSessionGuard *sessionGuard = CreateSessionGuard(&run->guardMapping, &run->guardWake);
    run->sessionGuard = sessionGuard;
    if (!sessionGuard)
        guardError = GetLastError();
    SetSessionEndNotice(OnSessionEnd);
    if (sessionGuard && StartSessionWindow(sessionGuard, &guardError))
        return;
    wchar_t reason[300];
    SystemReason(guardError, reason, 300);
    char systemReason[400], detail[500];
    ToUtf8(reason, systemReason, sizeof systemReason);
    FormatGuardMissing(sessionGuard && SessionWindowSystemMissing(), systemReason, detail,
                       sizeof detail);
    for (int i = 0; i < run->slotCount; i++)
        if (run->slots[i].state == SLOT_QUEUED)
            Finish(&run->slots[i], CLI_VERDICT_ERROR, detail);
}

// ---- Records ----

// An existing CSV file must start with our header; a new or empty one gets it
// with the first record (under the file's record lock, so one header however
// many processes append). Returns 0 (and says why) when the file cannot be used.
static int PrepareCsv(const wchar_t *path)
{
    HANDLE probe = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        // The same comparison as the check before the run: a spreadsheet's
        // byte-order mark or line ends do not make the file someone else's.
        static char first[8192];
        DWORD got = 0;
        const BOOL read = ReadFile(probe, first, sizeof first, &got, nullptr);
        CloseHandle(probe);
        if (!read) {
            // Taken for empty, a file that cannot be read would get a second header.
            ErrLine("velquor-cli: the CSV file's header could not be read; it was left untouched.");
            return 0;
        }
        char why[400];
        CsvHeaderMatch match = CompareCsvHeader(first, got, why, sizeof why);
        if (match == CSV_HEADER_DIFFERS) {
            char line[600];
            snprintf(line, sizeof line,
                     "velquor-cli: the CSV file's header differs from this version's record "
                     "fields (%s); it was left untouched. Give another --csv file.",
                     why);
            ErrLine(line);
            return 0;
        }
    }
    HANDLE csvFile = OpenAppend(path);
    if (csvFile == INVALID_HANDLE_VALUE) {
        ErrLine("velquor-cli: unable to open the --csv file for appending.");
        return 0;
    }
    CloseHandle(csvFile);
    return 1;
}

// The spool of earlier runs, sent to the run's database; turnTaken is set once
// the sender has the database's turn.
struct EarlierSpool {
    const wchar_t *db;
    HANDLE turnTaken;
};

static DWORD WINAPI SendEarlierSpool(void *parameter)
{
    const EarlierSpool *spool = static_cast<const EarlierSpool *>(parameter);
    SyncCounts spooled;
    SendSpool(spool->db, &spooled, spool->turnTaken);
    if (spooled.sent) {
        char line[120];
        snprintf(line, sizeof line, "velquor-cli: %d spooled record(s) sent to the database.",
                 spooled.sent);
        ErrLine(line);
    }
    return 0;
}

int RunCliTest(const CliOptions &o)
{
    // One run per process; too large for a stack.
    static CliRun run;
    CliRun *const r = &run;
    BeginRun(r);
    activeRun = r;
    // Honour Ctrl+C even when started in a process group of its own (where it
    // is ignored by default), then take it over: it cancels, it never kills.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    int failed = LoadAndEnumerate(o, &r->listing);
    if (failed)
        return failed;
    if (r->listing.driverCount > static_cast<uint32_t>(CLI_MAX_ADAPTERS)) {
        // Testing some of them would leave the others out without a record.
        SayTooManyAdapters(r->listing.driverCount,
                           "nothing was tested. Attach fewer adapters at once.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    if (!SelectAdapters(o, r))
        return CLI_EXIT_NOTHING_TESTED;
    MarkTwins(r);
    ChildSlot *const slots = r->slots;
    const int slotCount = r->slotCount;
    CliRecordOutputs &outputs = r->outputs;
    if (o.csvPath[0] && !PrepareCsv(o.csvPath))
        return CLI_EXIT_USAGE;
    if (o.jsonPath[0]) {
        HANDLE jsonFile = OpenAppend(o.jsonPath);
        if (jsonFile == INVALID_HANDLE_VALUE) {
            ErrLine("velquor-cli: unable to open the --json file for appending.");
            return CLI_EXIT_USAGE;
        }
        CloseHandle(jsonFile);
    }
    memcpy(outputs.csv, o.csvPath, sizeof outputs.csv);
    memcpy(outputs.json, o.jsonPath, sizeof outputs.json);
    memcpy(outputs.db, o.db, sizeof outputs.db);
    // A child whose parent is gone stores its own record through the same path:
    // it finds the connection in the environment it inherits, never on its
    // command line, where any process list would show the password.
    SetEnvironmentVariableW(kCliChildDbVariable, o.db[0] ? o.db : nullptr);
    if (o.traceDir[0]) {
        // One run per folder: the records beside its traces are this run's only.
        wchar_t path[CLI_PATH_UNITS];
        HANDLE traceJsonFile = INVALID_HANDLE_VALUE;
        if (TracePath(o, L"records.jsonl", path))
            traceJsonFile = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (traceJsonFile == INVALID_HANDLE_VALUE) {
            ErrLine("velquor-cli: unable to write records.jsonl in the --driver-trace folder.");
            return CLI_EXIT_USAGE;
        }
        CloseHandle(traceJsonFile);
        memcpy(outputs.traceRecords, path, sizeof outputs.traceRecords);
    }


    for (int i = 0; i < slotCount; i++) {
        ChildSlot *slot = &slots[i];
        InitializeSRWLock(&slot->lock);
        InitializeSRWLock(&slot->inputLock);
        StartCliRecord(o, slot->device, &slot->record);
        slot->state = SLOT_QUEUED;
    }
    AddRunIdentitySignals(r);
    // Every child's command line is built before the first starts: one the
    // system cannot take stops the run before any adapter is touched or any
    // record written.
    wchar_t exe[MAX_PATH];
    static wchar_t cmd[CMD_UNITS];
    for (int i = 0; i < slotCount; i++) {
        if (slots[i].inUse || slots[i].twins.listed < 0)
            continue;  // never started
        if (!GetModuleFileNameW(nullptr, exe, MAX_PATH) || !BuildChildCommand(&slots[i], o, exe, cmd)) {
            ErrLine("velquor-cli: the test process's command line for [0x%04X %s] would be longer "
                    "than the %d characters Windows takes; use shorter --log-dir and "
                    "--driver-trace paths. Nothing was tested.",
                    slots[i].record.port, Outside(slots[i].record.serial), CMD_UNITS - 1);
            return CLI_EXIT_USAGE;
        }
    }
    // Before any finisher can signal it (the first records below are made on one).
    r->allEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r->childEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // What an earlier run could not store goes first, in the order it came: sent
    // beside the tests, so a long spool never delays the first adapter's test.
    // Once the sender has the database's turn, this run's records wait for it
    // (records/spool.h).
    HANDLE spoolSender = nullptr;
    // Read by the sender until it ends, which is waited for below.
    EarlierSpool earlier = {outputs.db, nullptr};
    if (o.db[0]) {
        HANDLE turnTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        earlier.turnTaken = turnTaken;
        spoolSender = turnTaken ? CreateThread(nullptr, 0, SendEarlierSpool, &earlier, 0, nullptr)
                                : nullptr;
        if (spoolSender) {
            WaitForSingleObject(turnTaken, INFINITE);
        } else {
            earlier.turnTaken = nullptr;  // nobody waits for the turn
            SendEarlierSpool(&earlier);
        }
        if (turnTaken)
            CloseHandle(turnTaken);
    }
    for (int i = 0; i < slotCount; i++) {
        if (slots[i].inUse)
            Finish(&slots[i], CLI_VERDICT_ERROR, kCliInUseDetail);
        else if (slots[i].twins.listed < 0)
            Finish(&slots[i], CLI_VERDICT_ERROR, kCliTwinsDetail);
    }

    int jobs = o.jobs > 0 ? o.jobs : slotCount;
    int cancelSent = 0;
    if (jobs < slotCount) {
        char line[200];
        snprintf(line, sizeof line, "velquor-cli: %d adapters, %d at a time (--jobs); the others wait.",
                 slotCount, jobs);
        ErrLine(line);
        for (int i = jobs; i < slotCount; i++)
            ErrLine("[0x%04X %s] waiting", slots[i].record.port,
                    Outside(slots[i].record.serial[0] ? slots[i].record.serial : "-"));
    }
    // Test processes use no window, so Windows never asks them before the
    // session ends: this process answers for them, through a window of its own
    // that exists before the first of them starts. Only a test that changes a
    // configuration needs it (a speed test changes nothing, and runs where no
    // window can be made); without it such a test is not run.
    if (o.test != CLI_TEST_SPEED)
        StartGuard(r);
    int startedCount = 0;
    for (;;) {
        // Running: not done yet. Testing: running with no finisher, so still
        // under test; only those count against --jobs (a record that waits for
        // the database holds no adapter).
        int running = 0, testing = 0;
        for (int i = 0; i < slotCount; i++) {
            running += slots[i].state == SLOT_RUNNING;
            testing += slots[i].state == SLOT_RUNNING && slots[i].finishing == FINISH_NONE;
        }
        int cancelled = r->userCancelled != 0;
        for (int i = 0; i < slotCount && !cancelled && testing < jobs; i++) {
            if (slots[i].state != SLOT_QUEUED)
                continue;
            if (StartChild(&slots[i], o)) {
                running++;
                testing++;
                if (startedCount++ >= jobs)  // it was shown waiting
                    ErrLine("[0x%04X %s] started", slots[i].record.port,
                            Outside(slots[i].record.serial[0] ? slots[i].record.serial : "-"));
            } else {
                wchar_t reason[300];
                SystemReason(GetLastError(), reason, 300);
                char detail[400] = "the test process could not be started: ";
                ToUtf8(reason, detail + strlen(detail), sizeof detail - strlen(detail));
                Finish(&slots[i], CLI_VERDICT_ERROR, detail);
            }
        }
        if (cancelled && !cancelSent) {
            cancelSent = 1;
            ErrLine("velquor-cli: cancelling at the user's request: each running test stops as "
                    "soon as it safely can, a configuration change in flight is put back first, "
                    "and no waiting adapter is started.");
            for (int i = 0; i < slotCount; i++) {
                if (slots[i].state == SLOT_RUNNING && slots[i].finishing == FINISH_NONE)
                    SendCancel(&slots[i]);
                else if (slots[i].state == SLOT_QUEUED)
                    Finish(&slots[i], CLI_VERDICT_CANCELLED, "cancelled by the user before it started");
            }
        }
        if (running == 0)
            break;
        // One wait names at most MAXIMUM_WAIT_OBJECTS handles: the readers' and
        // finishers' event wakes the loop for any child's end, the process
        // handles of the first children under test only make that quicker. A
        // slot's handles are its finisher's once it has one.
        HANDLE waits[MAXIMUM_WAIT_OBJECTS];
        int waitCount = 0;
        waits[waitCount++] = r->childEnded;
        for (int i = 0; i < slotCount && waitCount < MAXIMUM_WAIT_OBJECTS; i++) {
            if (slots[i].state == SLOT_RUNNING && slots[i].finishing == FINISH_NONE)
                waits[waitCount++] = slots[i].process;
        }
        WaitForMultipleObjects(static_cast<DWORD>(waitCount), waits, FALSE, LOOP_WAIT_MS);
        // Nothing slow here: whatever waits (a pipe to drain, a rescue, a record
        // file's lock, the database) waits on the slot's finisher.
        ULONGLONG now = GetTickCount64();
        for (int i = 0; i < slotCount; i++) {
            ChildSlot *slot = &slots[i];
            if (slot->state != SLOT_RUNNING)
                continue;
            if (slot->finishing != FINISH_NONE) {
                Finished(slot);
                continue;
            }
            if (WaitForSingleObject(slot->process, 0) == WAIT_OBJECT_0) {
                StartFinisher(slot, FINISH_ENDED);
                continue;
            }
            AcquireSRWLockShared(&slot->lock);
            ULONGLONG last = slot->lastLineTick;
            int resultIn = slot->resultSeen && !slot->changeInFlight;
            ReleaseSRWLockShared(&slot->lock);
            if (resultIn) {
                // The child keeps its record until told it is stored.
                StartFinisher(slot, FINISH_RESULT);
                continue;
            }
            // The reader may have stamped a line after `now` was read.
            if (now > last && now - last > r->noProgressLimitMs) {
                StartFinisher(slot, FINISH_STUCK);
                continue;
            }
            ShowProgress(slot, now);
        }
    }
    SetEvent(r->allEnded);
    if (spoolSender) {
        WaitForSingleObject(spoolSender, INFINITE);
        CloseHandle(spoolSender);
    }
    if (o.db[0])
        CloseDb();

    char line[OUT_LINE_BYTES];
    FormatTableHeader(line, sizeof line);
    OutText(line);
    static CliRecord records[MAX_CHILDREN];
    for (int i = 0; i < slotCount; i++) {
        records[i] = slots[i].record;
        FormatTableRow(records[i], line, sizeof line);
        OutText(line);
    }
    static char summary[16384];
    static char spoolWhy[1024];
    int spooled = o.db[0] ? RecordsSpooled(spoolWhy, sizeof spoolWhy) : 0;
    FormatRunSummary(records, slotCount, r->leftOut, r->leftOutCount, summary, sizeof summary,
                     spooled, spoolWhy);
    OutText(summary);
    if (r->recordLost)
        ErrLine("velquor-cli: some records could not be written (see above); exit code 74 unless "
                "a RESTORE FAIL outranks it.");
    return CliExitWithRecords(CliExitCode(records, slotCount, r->userCancelled != 0),
                              r->recordLost, spooled > 0);
}
