// The test process's side of the hand-over with its parent: the parent's
// standard input, read on a thread of its own (CANCEL, STORE, RECORDED, and its
// end: the parent gone), and the record a parent that is gone did not write,
// written here through the parent's own path and locking.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "console/child_internal.h"
#include "console/host.h"
#include "console/protocol.h"
#include "console/session_window.h"
#include "core/app_state.h"
#include "records/io.h"
#include "records/record_files.h"
#include "records/record_read.h"
#include "records/say.h"
#include "records/spool.h"
#include "report/signal_file.h"
#include "report/signals.h"

int ChildParentGone(const ChildProcess *child)
{
    return child->parent.gone != 0;
}

int ChildParentRecorded(const ChildProcess *child)
{
    return child->parent.recorded != 0;
}

void CancelChildTest()
{
    appState.cancelRequested = 1;
    appState.closing = 1;
}

// "STORE" and the record as a JSON line: the record the parent writes next.
static void TakeParentRecord(ChildParentWatch *watch, char *line)
{
    char *fields[CLI_PROTOCOL_MAX_FIELDS] = {};
    int n = DecodeProtocolLine(line, fields, CLI_PROTOCOL_MAX_FIELDS);
    char why[200];
    if (n >= 2 &&
        ParseRecordJsonLine(fields[1], strlen(fields[1]), &watch->parentRecord, why, sizeof why))
        watch->storing = 1;
}

// Reads the parent's standard input, one word a line: "CANCEL" stops the test as
// closing the window does; "STORE" hands over the record the parent is about to
// write for this adapter, "RECORDED" says it is written to every output, so this
// process must never write it. The end of the input without that is the parent
// gone: the test stops too, and this process writes the record at its end: the
// parent's, unless a file already holds it, when it had been handed over, else
// its own. The parent keeps its end open until this process has ended. A parent
// that is gone no longer holds off the end of the session for a change still in
// flight here: this process then opens the same session window on the shared
// guard itself (a change may have begun a moment before the cancel, so whether
// one is in flight is not asked). The thread's parameter is the process.
static DWORD WINAPI WatchParent(void *context)
{
    ChildProcess *child = static_cast<ChildProcess *>(context);
    ChildParentWatch &watch = child->parent;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    static char line[CLI_STORE_LINE_BYTES];
    size_t used = 0;
    for (;;) {
        char buf[4096];
        DWORD got = 0;
        if (!in || in == INVALID_HANDLE_VALUE || !ReadFile(in, buf, sizeof buf, &got, nullptr) ||
            got == 0)
            break;
        for (DWORD i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (used + 1 < sizeof line)
                    line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            if (strncmp(line, CLI_LINE_CANCEL, sizeof CLI_LINE_CANCEL - 1) == 0) {
                CancelChildTest();
            } else if (strncmp(line, CLI_LINE_STORE, sizeof CLI_LINE_STORE - 1) == 0 &&
                       line[sizeof CLI_LINE_STORE - 1] == '\t') {
                TakeParentRecord(&watch, line);
            } else if (strncmp(line, CLI_LINE_RECORDED, sizeof CLI_LINE_RECORDED - 1) == 0) {
                watch.recorded = 1;
                SetEvent(watch.handOverEnded);
            }
        }
    }
    if (!watch.recorded)
        watch.gone = 1;
    SetEvent(watch.handOverEnded);
    CancelChildTest();
    DWORD error = ERROR_SUCCESS;
    // The guard was set before this thread began, and is never changed after.
    if (watch.gone && child->guard && !StartSessionWindow(child->guard, &error))
        ErrLine("velquor-cli: the parent process is gone and this test process could not "
                "hold off the end of the Windows session itself.");
    return 0;
}

void PrepareParentWatch(ChildProcess *child)
{
    child->parent.handOverEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void WatchParentInput(ChildProcess *child)
{
    ChildParentWatch &watch = child->parent;
    HANDLE watcher = watch.handOverEnded
                         ? CreateThread(nullptr, 0, WatchParent, child, 0, nullptr)
                         : nullptr;
    if (watcher)
        CloseHandle(watcher);
    watch.watching = watcher != nullptr;
}

// The record a parent that is gone did not write: to the run's files, through
// the parent's own path and locking. When the parent had handed its record over,
// that record is written where no file holds it yet (the parent may have died in
// the middle of its writes); else this process's own. The process's exit code is
// then the run's code for this adapter.
static int ReportWithoutParent(ChildProcess *child, const CliOptions &o)
{
    const int handedOver = child->parent.storing != 0;
    CliRecord &own = child->record;
    CliRecord &record = handedOver ? child->parent.parentRecord : own;
    static CliRecordOutputs outputs;
    memcpy(outputs.csv, o.csvPath, sizeof outputs.csv);
    memcpy(outputs.json, o.jsonPath, sizeof outputs.json);
    outputs.traceRecords[0] = L'\0';
    // The parent's --db, handed down in the environment (never on the command line).
    DWORD dbLength = GetEnvironmentVariableW(kCliChildDbVariable, outputs.db, CLI_DB_UNITS);
    if (dbLength == 0 || dbLength >= CLI_DB_UNITS)
        outputs.db[0] = L'\0';
    if (o.traceDir[0]) {
        // The trace file lies in the run's trace folder, beside records.jsonl.
        const wchar_t *slash = wcsrchr(o.traceDir, L'\\');
        size_t folder = slash ? static_cast<size_t>(slash - o.traceDir) : 0;
        if (folder && folder + 16 < CLI_PATH_UNITS) {
            memcpy(outputs.traceRecords, o.traceDir, folder * sizeof(wchar_t));
            outputs.traceRecords[folder] = L'\0';
            wcscat(outputs.traceRecords, L"\\records.jsonl");
        }
    }
    int written = 0;
    if (handedOver) {
        written = WriteMissingRecordToOutputs(outputs, record);
    } else {
        IsoTimeNow(own.time, sizeof own.time);
        // What this adapter shows alone: an empty serial, a serial on the known-shared
        // list. Serials shared with the run's other adapters are the parent's to tell.
        KnownSerials known;
        LoadKnownSerialsBesideExe(&known);
        AddIdentitySignals(&own, 1, &known, nullptr);
        written = WriteRecordToOutputs(outputs, own);
    }
    ErrLine("velquor-cli: [0x%04X %s] the parent process is gone; this adapter's test process "
            "wrote its record itself: %s%s%s",
            record.port, Outside(record.serial[0] ? record.serial : "-"), Outside(record.verdict),
            Program(record.detail[0] ? ": " : ""), Outside(record.detail));
    return CliExitWithRecords(CliExitCode(&record, 1, 0), !written,
                              RecordsSpooled(nullptr, 0) > 0);
}

int EndWithParent(ChildProcess *child, const CliOptions &o)
{
    // The record is kept until the parent says it is stored, or is gone. A
    // record is written once: by the parent while it lives, here only when it is
    // gone and never told this process that it wrote it. Without a watcher
    // (none could be made) nothing here can tell: the parent writes it.
    ChildParentWatch &watch = child->parent;
    if (watch.handOverEnded && watch.watching)
        WaitForSingleObject(watch.handOverEnded, INFINITE);
    if (watch.gone && !watch.recorded)
        return ReportWithoutParent(child, o);
    return 0;
}
