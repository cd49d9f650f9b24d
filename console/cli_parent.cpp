// The parent role: `list`, and `test`, which runs one child process per adapter
// (at most --jobs at once), shows their progress on standard error, writes each
// adapter's record as soon as it is known, prints the table and chooses the exit
// code. The state record is one per process, so every adapter's test runs in a
// child of its own; a child that dies or stops answering gives an ERROR record
// and the others go on. A child is ended from here only when it has stopped
// answering outside any configuration change; one that ends or stops answering
// inside a change has its adapter's original configuration put back from here
// once it is gone (console/cli_rescue.h), and a RESTORE FAIL when that cannot be
// confirmed. A record, once written, is final: nothing the child says later
// changes it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/wtext.h"
#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_db.h"
#include "console/cli_options.h"
#include "console/cli_original.h"
#include "console/cli_record.h"
#include "console/cli_record_files.h"
#include "console/cli_rescue.h"
#include "console/cli_db.h"
#include "console/cli_spool.h"
#include "console/cli_signal_file.h"
#include "console/cli_signals.h"
#include "core/app_state.h"
#include "d2xx/d2xx_binding.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_list.h"
#include "d2xx/driver_recorder.h"

#ifndef VQ_VERSION_TEXT
#define VQ_VERSION_TEXT "0.0.0"
#endif

enum : DWORD {
    LOOP_WAIT_MS = 200,
    PROGRESS_EVERY_MS = 1000,
    // A child sends a heartbeat every second with its count of returned driver
    // calls; a child whose count and lines stand still this long has stopped
    // answering (stuck inside a driver call).
    NO_PROGRESS_LIMIT_MS = 60000,
    READER_DRAIN_MS = 5000,
    CLOSE_EVENT_WAIT_MS = 4500,
};
enum : int {
    MAX_CHILDREN = MAX_DEVICES,
    LINE_BYTES = 4096,  // the original configuration line is the longest
    // A child's command line: the trace command alone may hold every serial.
    CMD_UNITS = 16384,
};

enum SlotState { SLOT_QUEUED, SLOT_RUNNING, SLOT_DONE };

struct ChildSlot {
    DeviceEntry device;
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
    ULONGLONG lastLineTick;  // the last sign of progress: a line, or a heartbeat that moved on
    uint64_t callsReturned;  // the child's count of returned driver calls, last heard
    int changeInFlight;      // between the child's "E 1" and "E 0"
    int haveOriginal;
    EepromImage original;    // the child's first configuration read
    int recorded;            // the record is written: nothing from the child counts any more
    // Main thread only.
    int stoppedAnswering;    // ended from here after it stopped answering
    // Main thread only.
    char shownStage[40];
    int shownPercent;
    ULONGLONG lastShownTick;
};

static ChildSlot slots[MAX_CHILDREN];
static int slotCount;
static volatile LONG userCancelled;
static int recordLost;  // a record could not be written to every file asked for
static CliRecordOutputs outputs;
static DWORD noProgressLimitMs = NO_PROGRESS_LIMIT_MS;
static HANDLE allEnded;  // set when no child runs any more (for the close event)

// The no-progress limit. Tests of a stuck driver shorten it through
// VELQUOR_TEST_NO_PROGRESS_MS, a name no setting of a line or a technician uses;
// only a value from 1000 to 60000 is taken, so it can shorten the wait and never
// lengthen or disable it.
static DWORD NoProgressLimit()
{
    wchar_t text[16];
    DWORD n = GetEnvironmentVariableW(L"VELQUOR_TEST_NO_PROGRESS_MS", text, 16);
    if (n == 0 || n >= 16)
        return NO_PROGRESS_LIMIT_MS;
    wchar_t *end = nullptr;
    unsigned long ms = wcstoul(text, &end, 10);
    if (!end || *end || ms < 1000 || ms > NO_PROGRESS_LIMIT_MS)
        return NO_PROGRESS_LIMIT_MS;
    return static_cast<DWORD>(ms);
}

static void ErrLine(const char *utf8)
{
    char line[LINE_BYTES];
    snprintf(line, sizeof line, "%s\r\n", utf8);
    WriteText(GetStdHandle(STD_ERROR_HANDLE), line);
}

static void ErrLineW(const wchar_t *text)
{
    char utf8[LINE_BYTES - 4];
    ToUtf8(text, utf8, sizeof utf8);
    ErrLine(utf8);
}

static void OutText(const char *utf8)
{
    WriteText(GetStdHandle(STD_OUTPUT_HANDLE), utf8);
}

static void ParentLogSink(const wchar_t *text)
{
    ErrLineW(text);
}

static BOOL WINAPI OnConsoleControl(DWORD event)
{
    InterlockedExchange(&userCancelled, 1);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // Closing the console ends this process when the handler returns: give the
    // children the cancel first and wait a little for them. They finish any
    // restore on their own, since nothing here can kill them.
    if (allEnded)
        WaitForSingleObject(allEnded, CLOSE_EVENT_WAIT_MS);
    return TRUE;
}

void IsoTimeNow(char *buf, size_t cap)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(buf, cap, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond);
}

// DIR\name, or false when it does not fit.
static bool TracePath(const CliOptions &o, const wchar_t *name, wchar_t *path)
{
    path[0] = L'\0';
    TextAppend(path, CLI_PATH_UNITS, o.traceDir);
    TextAppend(path, CLI_PATH_UNITS, L"\\");
    size_t used = wcslen(path);
    TextAppend(path, CLI_PATH_UNITS, name);
    return wcslen(path) == used + wcslen(name);
}

// 0 when the driver is bound (and recorded, when asked) and the adapters listed;
// otherwise the exit code, after saying why.
static int LoadAndEnumerate(const CliOptions &o, DeviceEntry *devices, int32_t *count)
{
    SetCliLogSink(nullptr);  // the load line is for the window's log, not for a line
    LoadD2xx();
    SetCliLogSink(ParentLogSink);
    if (!appState.d2xxModule) {
        ErrLine("velquor-cli: the driver library ftd2xx.dll was not found (install the adapter "
                "vendor's D2XX driver).");
        return CLI_EXIT_NOTHING_TESTED;
    }
    if (o.traceDir[0]) {
        wchar_t path[CLI_PATH_UNITS];
        wchar_t command[CLI_TRACE_COMMAND_UNITS];
        static char utf8[CLI_TRACE_COMMAND_UNITS * 3];
        FormatTraceCommand(o, command, CLI_TRACE_COMMAND_UNITS);
        ToUtf8(command, utf8, sizeof utf8);
        if (!TracePath(o, L"enumeration.vqtrace", path) ||
            !StartDriverRecording(path, "enumeration", utf8)) {
            ErrLine("velquor-cli: unable to write the driver trace enumeration.vqtrace in the "
                    "--driver-trace folder; nothing was tested.");
            return CLI_EXIT_USAGE;
        }
    }
    if (EnumerateDevices(devices, count) != ENUM_OK) {
        ErrLine("velquor-cli: device enumeration failed.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    return 0;
}

static void Station(char *buf, size_t cap);

static void DescribeDevice(const DeviceEntry &d, CliRecord *r)
{
    r->port = d.locId;
    DriverTextToUtf8(d.serial, DEVICE_SERIAL_BYTES, r->serial, sizeof r->serial);
    DriverTextToUtf8(d.description, DEVICE_DESCRIPTION_BYTES, r->description,
                     sizeof r->description);
    ToUtf8(ChipName(d.type), r->chip, sizeof r->chip);
    snprintf(r->vidPid, sizeof r->vidPid, "%04X:%04X", (d.id >> 16) & 0xFFFFu, d.id & 0xFFFFu);
}

void StartCliRecord(const CliOptions &o, const DeviceEntry &d, CliRecord *r)
{
    *r = CliRecord{};
    DescribeDevice(d, r);
    // Made now, so that the record carries it into every file and the database.
    MakeRecordId(r->recordId, sizeof r->recordId);
    if (o.station[0])
        ToUtf8(o.station, r->station, sizeof r->station);
    else
        Station(r->station, sizeof r->station);
    ToUtf8(o.lot, r->lot, sizeof r->lot);
    snprintf(r->toolVersion, sizeof r->toolVersion, "%s", VQ_VERSION_TEXT);
    ToUtf8(CliTestName(o), r->test, sizeof r->test);
    r->size = o.size;
    ToUtf8(CliPatternName(o.pattern), r->pattern, sizeof r->pattern);
    r->originalMaxPower = -1;
}

int RunCliList(const CliOptions &o)
{
    DeviceEntry devices[MAX_DEVICES];
    int32_t count = 0;
    int failed = LoadAndEnumerate(o, devices, &count);
    if (failed)
        return failed;
    if (count == 0)
        ErrLine("No FTDI device found.");
    else if (!o.json)
        OutText("INDEX  CHIP          SERIAL            VID:PID    PORT    DESCRIPTION\r\n");
    for (int32_t i = 0; i < count; i++) {
        CliRecord r = {};
        DescribeDevice(devices[i], &r);
        char line[LINE_BYTES] = "";
        if (o.json) {
            char serial[200] = "", description[400] = "", chip[64] = "";
            AppendJsonString(serial, sizeof serial, r.serial);
            AppendJsonString(description, sizeof description, r.description);
            AppendJsonString(chip, sizeof chip, r.chip);
            snprintf(line, sizeof line,
                     "{\"index\":%lu,\"chip\":%s,\"serial\":%s,\"description\":%s,"
                     "\"vid_pid\":\"%s\",\"port\":\"0x%04X\"}\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), chip, serial, description,
                     r.vidPid, r.port);
        } else {
            snprintf(line, sizeof line, "%-5lu  %-12s  %-16s  %-9s  0x%04X  %s\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), r.chip,
                     r.serial[0] ? r.serial : "-", r.vidPid, r.port, r.description);
        }
        OutText(line);
    }
    return CLI_EXIT_PASS;
}

// ---- Records ----

// An existing CSV file must start with our header; a new or empty one gets it
// with the first record (under the file's record lock, so one header however
// many processes append). Returns 0 (and says why) when the file cannot be used.
static int PrepareCsv(const wchar_t *path)
{
    char header[LINE_BYTES];
    size_t headerLen = FormatCsvHeader(header, sizeof header);
    HANDLE probe = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        char first[LINE_BYTES] = "";
        DWORD got = 0;
        const BOOL read = ReadFile(probe, first, sizeof first - 1, &got, nullptr);
        CloseHandle(probe);
        if (!read) {
            // Taken for empty, a file that cannot be read would get a second header.
            ErrLine("velquor-cli: the CSV file's header could not be read; it was left untouched.");
            return 0;
        }
        first[got] = '\0';
        if (got > 0) {
            char *end = strpbrk(first, "\r\n");
            size_t firstLen = end ? static_cast<size_t>(end - first) : strlen(first);
            if (firstLen != headerLen - 2 || memcmp(first, header, firstLen) != 0) {
                ErrLine("velquor-cli: the CSV file's header differs from this version's record "
                        "fields; it was left untouched. Give another --csv file.");
                return 0;
            }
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

// Every file asked for, each record appended as soon as it is known: a crash
// loses at most the tests still running.
static void WriteRecord(const CliRecord &r)
{
    if (!WriteRecordToOutputs(outputs, r))
        recordLost = 1;
}

// ---- Children ----

static void ApplyLine(ChildSlot *slot, char *line)
{
    char *fields[8] = {};
    int n = 0;
    fields[n++] = line;
    for (char *p = line; *p && n < 8; p++) {
        if (*p == '\t') {
            *p = '\0';
            fields[n++] = p + 1;
        }
    }
    CliRecord &r = slot->record;
    AcquireSRWLockExclusive(&slot->lock);
    if (slot->recorded) {
        ReleaseSRWLockExclusive(&slot->lock);
        return;
    }
    if (line[0] == 'H') {
        // Alive is not enough: progress is a driver call that has returned.
        uint64_t calls = n >= 2 ? strtoull(fields[1], nullptr, 10) : 0;
        if (calls != slot->callsReturned) {
            slot->callsReturned = calls;
            slot->lastLineTick = GetTickCount64();
        }
    } else {
        slot->lastLineTick = GetTickCount64();
    }
    switch (line[0]) {
    case 'O':
        slot->haveOriginal = ParseOriginalFields(fields + 1, n - 1, &slot->original);
        break;
    case 'E':
        if (n >= 2)
            slot->changeInFlight = fields[1][0] == '1';
        break;
    case 'P':
        if (n >= 3) {
            snprintf(slot->stage, sizeof slot->stage, "%s", fields[1]);
            slot->percent = atoi(fields[2]);
        }
        break;
    case 'B':
        if (n >= 7) {
            int s = CliBaudSlot(static_cast<uint32_t>(strtoul(fields[1], nullptr, 10)));
            if (s >= 0) {
                CliBaudFigures &b = r.bauds[s];
                b.tested = 1;
                b.tx = strtoull(fields[2], nullptr, 10);
                b.rx = strtoull(fields[3], nullptr, 10);
                b.mismatches = strtoull(fields[4], nullptr, 10);
                b.timeouts = strtoull(fields[5], nullptr, 10);
                b.elapsedMs = strtoull(fields[6], nullptr, 10);
                b.throughput = b.elapsedMs ? b.rx * 1000 / b.elapsedMs : 0;
            }
        }
        break;
    case 'C':
        if (n >= 2) {
            snprintf(r.config, sizeof r.config, "%s", fields[1]);
            r.originalMaxPower = n >= 3 && fields[2][0] ? atoi(fields[2]) : -1;
        }
        break;
    case 'S':
        if (n >= 2)
            AddCliSignal(&r, fields[1]);
        break;
    case 'R':
        if (n >= 4) {
            snprintf(r.verdict, sizeof r.verdict, "%s", fields[1]);
            r.status = static_cast<uint32_t>(strtoul(fields[2], nullptr, 10));
            snprintf(r.detail, sizeof r.detail, "%s", fields[3]);
            slot->resultSeen = 1;
        }
        break;
    default:
        break;
    }
    ReleaseSRWLockExclusive(&slot->lock);
}

static DWORD WINAPI ReadChild(void *parameter)
{
    ChildSlot *slot = static_cast<ChildSlot *>(parameter);
    char line[LINE_BYTES];
    size_t used = 0;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(slot->fromChild, buf, sizeof buf, &got, nullptr) || got == 0)
            break;
        for (DWORD i = 0; i < got; i++) {
            if (buf[i] == '\n') {
                line[used] = '\0';
                if (used && line[used - 1] == '\r')
                    line[used - 1] = '\0';
                ApplyLine(slot, line);
                used = 0;
            } else if (used + 1 < sizeof line) {
                line[used++] = buf[i];
            }
        }
    }
    return 0;
}

static void FinishRecordTexts(ChildSlot *slot)
{
    IsoTimeNow(slot->record.time, sizeof slot->record.time);
}

static int StartChild(ChildSlot *slot, const CliOptions &o)
{
    wchar_t exe[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, exe, MAX_PATH))
        return 0;
    static wchar_t cmd[CMD_UNITS];
    cmd[0] = L'\0';
    wchar_t loc[16] = L"0x";
    TextAppendHex(loc, 16, slot->device.locId, 8);
    wchar_t serial[DEVICE_SERIAL_BYTES + 1];
    ConvertDriverText(slot->device.serial, DEVICE_SERIAL_BYTES, serial, DEVICE_SERIAL_BYTES + 1);
    const wchar_t *sizeName = CliSizeName(o.size);
    int ok = AppendQuotedArg(cmd, CMD_UNITS, exe) && AppendQuotedArg(cmd, CMD_UNITS, L"__child") &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--loc") && AppendQuotedArg(cmd, CMD_UNITS, loc) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--serial") && AppendQuotedArg(cmd, CMD_UNITS, serial) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--size") && AppendQuotedArg(cmd, CMD_UNITS, sizeName) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--pattern") &&
             AppendQuotedArg(cmd, CMD_UNITS, CliPatternName(o.pattern));
    // The record files, for a child whose parent is gone to write its own record.
    if (o.csvPath[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--csv") && AppendQuotedArg(cmd, CMD_UNITS, o.csvPath);
    if (o.jsonPath[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--json") &&
             AppendQuotedArg(cmd, CMD_UNITS, o.jsonPath);
    // The record a child may have to write itself names the same lot and station.
    if (o.lot[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--lot") && AppendQuotedArg(cmd, CMD_UNITS, o.lot);
    if (o.station[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--station") &&
             AppendQuotedArg(cmd, CMD_UNITS, o.station);
    if (o.test == CLI_TEST_CONFIG)
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--config");
    else if (o.test == CLI_TEST_SPEED)
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--speed") &&
             AppendQuotedArg(cmd, CMD_UNITS, CliTestName(o));
    if (o.logDir[0]) {
        char name[200];
        char now[32];
        IsoTimeNow(now, sizeof now);
        BuildLogFileName(slot->record.serial, slot->device.locId, now, name, sizeof name);
        wchar_t path[CLI_PATH_UNITS] = L"";
        wchar_t wideName[200];
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 200))
            wideName[0] = L'\0';
        TextAppend(path, CLI_PATH_UNITS, o.logDir);
        TextAppend(path, CLI_PATH_UNITS, L"\\");
        TextAppend(path, CLI_PATH_UNITS, wideName);
        ToUtf8(path, slot->record.log, sizeof slot->record.log);
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--log") && AppendQuotedArg(cmd, CMD_UNITS, path);
    }
    if (o.traceDir[0]) {
        char name[200];
        BuildTraceFileName(slot->record.serial, slot->device.locId, name, sizeof name);
        wchar_t wideName[200];
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 200))
            wideName[0] = L'\0';
        wchar_t path[CLI_PATH_UNITS];
        static wchar_t command[CLI_TRACE_COMMAND_UNITS];
        FormatTraceCommand(o, command, CLI_TRACE_COMMAND_UNITS);
        ok = ok && TracePath(o, wideName, path) && AppendQuotedArg(cmd, CMD_UNITS, L"--driver-trace") &&
             AppendQuotedArg(cmd, CMD_UNITS, path) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--trace-command") &&
             AppendQuotedArg(cmd, CMD_UNITS, command);
    }
    if (!ok)
        return 0;

    // The child's ends are inheritable only here, and closed right after the
    // start, so no later child inherits them: each pipe ends when its child does.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &slot->toChild, &inherit, 0))
        return 0;
    if (!CreatePipe(&slot->fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(slot->toChild);
        return 0;
    }
    SetHandleInformation(slot->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(slot->fromChild, HANDLE_FLAG_INHERIT, 0);
    // The child's standard error is this process's (a line a child whose parent
    // is gone prints goes where the parent's went), or NUL when there is none to
    // hand on.
    HANDLE nul = INVALID_HANDLE_VALUE;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!err || err == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &nul, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = childOut;
    si.hStdError = nul;
    PROCESS_INFORMATION pi = {};
    // A process group of its own: Ctrl+C reaches the children only as the
    // parent's cancel, which they handle the way closing the window is handled.
    BOOL started = CreateProcessW(exe, cmd, nullptr, nullptr, TRUE,
                                  CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr,
                                  &si, &pi);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(slot->toChild);
        CloseHandle(slot->fromChild);
        slot->toChild = slot->fromChild = nullptr;
        return 0;
    }
    CloseHandle(pi.hThread);
    slot->process = pi.hProcess;
    slot->lastLineTick = GetTickCount64();
    slot->reader = CreateThread(nullptr, 0, ReadChild, slot, 0, nullptr);
    slot->state = SLOT_RUNNING;
    return 1;
}

// The pipe stays open: its end tells the child that the parent is gone.
static void SendCancel(ChildSlot *slot)
{
    if (slot->toChild)
        WriteAll(slot->toChild, "CANCEL\n", 7);
}

static void ShowProgress(ChildSlot *slot, ULONGLONG now)
{
    AcquireSRWLockShared(&slot->lock);
    char stage[40];
    memcpy(stage, slot->stage, sizeof stage);
    int percent = slot->percent;
    ReleaseSRWLockShared(&slot->lock);
    if (!stage[0] || now - slot->lastShownTick < PROGRESS_EVERY_MS)
        return;
    if (strcmp(stage, slot->shownStage) == 0 && percent == slot->shownPercent)
        return;
    memcpy(slot->shownStage, stage, sizeof stage);
    slot->shownPercent = percent;
    slot->lastShownTick = now;
    char line[200];
    snprintf(line, sizeof line, "[0x%04X %s] %s %d%%", slot->record.port,
             slot->record.serial[0] ? slot->record.serial : "-", stage, percent);
    ErrLine(line);
}

static void Finish(ChildSlot *slot, const char *verdict, const char *detail)
{
    if (verdict) {
        snprintf(slot->record.verdict, sizeof slot->record.verdict, "%s", verdict);
        snprintf(slot->record.detail, sizeof slot->record.detail, "%s", detail);
    }
    FinishRecordTexts(slot);
    AcquireSRWLockExclusive(&slot->lock);
    slot->recorded = 1;
    ReleaseSRWLockExclusive(&slot->lock);
    WriteRecord(slot->record);
    slot->state = SLOT_DONE;
    char line[400];
    snprintf(line, sizeof line, "[0x%04X %s] %s%s%s", slot->record.port,
             slot->record.serial[0] ? slot->record.serial : "-", slot->record.verdict,
             slot->record.detail[0] ? ": " : "", slot->record.detail);
    ErrLine(line);
}

// The rescue of a change left in flight: the record's verdict and detail say
// whether the original configuration is confirmed; original_maxpower is the
// MaxPower of the child's first read.
static void PutBackOriginal(ChildSlot *slot, int ended, DWORD exitCode)
{
    CliRescueOutcome outcome = RESCUE_CHILD_ALIVE;
    uint32_t status = 0;
    if (!slot->haveOriginal) {
        outcome = RESCUE_NO_ORIGINAL;
    } else if (ended) {
        ErrLine("velquor-cli: a test process ended during a configuration change; checking that "
                "adapter's configuration.");
        outcome = RescueOriginal(slot->device, slot->original, noProgressLimitMs, &status);
    }
    CliRecord &r = slot->record;
    DescribeRescue(outcome, ended, exitCode, status, &r);
    if (slot->haveOriginal)
        r.originalMaxPower = slot->original.record.data.MaxPower;
    if (strcmp(r.verdict, "RESTORE FAIL") == 0)
        ToUtf8(ConfigVerdictLabel(CONFIG_RESTORE_FAILED), r.config, sizeof r.config);
}

// A child has ended: its pipe drains, then its record is complete.
static void Collect(ChildSlot *slot)
{
    if (slot->reader) {
        WaitForSingleObject(slot->reader, READER_DRAIN_MS);
        CloseHandle(slot->reader);
        slot->reader = nullptr;
    }
    DWORD code = 0;
    const BOOL codeKnown = GetExitCodeProcess(slot->process, &code);
    CloseHandle(slot->process);
    slot->process = nullptr;
    if (slot->toChild) {
        CloseHandle(slot->toChild);
        slot->toChild = nullptr;
    }
    if (slot->fromChild) {
        CloseHandle(slot->fromChild);
        slot->fromChild = nullptr;
    }
    AcquireSRWLockShared(&slot->lock);
    int inFlight = slot->changeInFlight;
    ReleaseSRWLockShared(&slot->lock);
    if (inFlight) {
        // Gone in the middle of a change: the adapter may hold the probe value.
        PutBackOriginal(slot, 1, code);
        Finish(slot, nullptr, nullptr);
        return;
    }
    if (slot->resultSeen) {
        Finish(slot, nullptr, nullptr);
        return;
    }
    if (slot->stoppedAnswering) {
        Finish(slot, "ERROR", "the test process stopped answering");
        return;
    }
    char detail[96];
    if (codeKnown)
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code %lu)",
                 static_cast<unsigned long>(code));
    else
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code unknown)");
    Finish(slot, "ERROR", detail);
}

// A child with no progress for the limit. Outside a change nothing is at risk:
// it is ended and collected as any child that ended. Inside one it is never
// ended: its record says RESTORE FAIL (the adapter is not known to hold its
// original), it is told its record is written, and left to end by itself.
static void StoppedAnswering(ChildSlot *slot)
{
    AcquireSRWLockShared(&slot->lock);
    int inFlight = slot->changeInFlight;
    ReleaseSRWLockShared(&slot->lock);
    if (!inFlight) {
        slot->stoppedAnswering = 1;
        TerminateProcess(slot->process, CLI_EXIT_FAIL);
        WaitForSingleObject(slot->process, READER_DRAIN_MS);
        // A change begun just before the end shows here, and is put back.
        Collect(slot);
        return;
    }
    // Final from here on, before the verdict is set: a line the child sends now
    // (its reader still runs) must not change it.
    AcquireSRWLockExclusive(&slot->lock);
    slot->recorded = 1;
    ReleaseSRWLockExclusive(&slot->lock);
    PutBackOriginal(slot, 0, 0);
    Finish(slot, nullptr, nullptr);
    if (slot->toChild)
        WriteAll(slot->toChild, "RECORDED\n", 9);
    CloseHandle(slot->process);
    slot->process = nullptr;
}

static int SelectAdapters(const CliOptions &o, const DeviceEntry *devices, int32_t count)
{
    slotCount = 0;
    if (o.serialCount == 0) {
        for (int32_t i = 0; i < count; i++) {
            if (devices[i].type == FT_DEVICE_232R && slotCount < MAX_CHILDREN)
                slots[slotCount++].device = devices[i];
        }
        if (slotCount == 0)
            ErrLine("velquor-cli: no FT232R adapter is attached; nothing was tested.");
        return slotCount > 0;
    }
    // Every adapter carrying a named serial, whatever its chip; two adapters with
    // one serial on different ports are both tested.
    int missing = 0;
    for (int s = 0; s < o.serialCount; s++) {
        int found = 0;
        for (int32_t i = 0; i < count; i++) {
            wchar_t serial[DEVICE_SERIAL_BYTES + 1];
            ConvertDriverText(devices[i].serial, DEVICE_SERIAL_BYTES, serial,
                              DEVICE_SERIAL_BYTES + 1);
            if (wcscmp(serial, o.serials[s]) != 0)
                continue;
            found = 1;
            int already = 0;
            for (int k = 0; k < slotCount; k++)
                already |= SameAdapter(slots[k].device, devices[i]);
            if (!already && slotCount < MAX_CHILDREN)
                slots[slotCount++].device = devices[i];
        }
        if (!found) {
            char utf8[200];
            ToUtf8(o.serials[s], utf8, sizeof utf8);
            char line[300];
            snprintf(line, sizeof line, "velquor-cli: no attached adapter has serial %s.", utf8);
            ErrLine(line);
            missing = 1;
        }
    }
    if (missing) {
        ErrLine("velquor-cli: nothing was tested.");
        return 0;
    }
    return slotCount > 0;
}

// The identity signals this run's own adapters show (a serial on two of them,
// one on the known-shared list, an empty one), known before any test starts.
static void AddRunIdentitySignals()
{
    KnownSerials known;
    LoadKnownSerialsBesideExe(&known);
    static CliRecord batch[MAX_CHILDREN];
    static int scratch[MAX_CHILDREN];
    for (int i = 0; i < slotCount; i++)
        batch[i] = slots[i].record;
    AddIdentitySignals(batch, slotCount, &known, scratch);
    for (int i = 0; i < slotCount; i++) {
        slots[i].record.signalCount = batch[i].signalCount;
        memcpy(slots[i].record.signals, batch[i].signals, sizeof batch[i].signals);
    }
}

static void Station(char *buf, size_t cap)
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        name[0] = L'\0';
    ToUtf8(name, buf, cap);
}

int RunCliTest(const CliOptions &o)
{
    // Honour Ctrl+C even when started in a process group of its own (where it
    // is ignored by default), then take it over: it cancels, it never kills.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    DeviceEntry devices[MAX_DEVICES];
    int32_t count = 0;
    int failed = LoadAndEnumerate(o, devices, &count);
    if (failed)
        return failed;
    if (!SelectAdapters(o, devices, count))
        return CLI_EXIT_NOTHING_TESTED;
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
    noProgressLimitMs = NoProgressLimit();
    if (o.logDir[0])
        CreateDirectoryW(o.logDir, nullptr);  // an existing folder is fine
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

    if (o.db[0]) {
        // What an earlier run could not store goes first, in the order it came.
        SyncCounts spooled;
        SendSpool(o.db, &spooled);
        if (spooled.sent) {
            char line[120];
            snprintf(line, sizeof line, "velquor-cli: %d spooled record(s) sent to the database.",
                     spooled.sent);
            ErrLine(line);
        }
    }

    for (int i = 0; i < slotCount; i++) {
        ChildSlot *slot = &slots[i];
        InitializeSRWLock(&slot->lock);
        StartCliRecord(o, slot->device, &slot->record);
        slot->state = SLOT_QUEUED;
    }
    AddRunIdentitySignals();

    allEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int jobs = o.jobs > 0 ? o.jobs : slotCount;
    int cancelSent = 0;
    for (;;) {
        int running = 0;
        for (int i = 0; i < slotCount; i++)
            running += slots[i].state == SLOT_RUNNING;
        int cancelled = userCancelled != 0;
        for (int i = 0; i < slotCount && !cancelled && running < jobs; i++) {
            if (slots[i].state != SLOT_QUEUED)
                continue;
            if (StartChild(&slots[i], o))
                running++;
            else
                Finish(&slots[i], "ERROR", "the test process could not be started");
        }
        if (cancelled && !cancelSent) {
            cancelSent = 1;
            ErrLine("velquor-cli: cancelling; every adapter's test ends as closing the window "
                    "ends it.");
            for (int i = 0; i < slotCount; i++) {
                if (slots[i].state == SLOT_RUNNING)
                    SendCancel(&slots[i]);
                else if (slots[i].state == SLOT_QUEUED)
                    Finish(&slots[i], "CANCELLED", "not started");
            }
        }
        if (running == 0)
            break;
        HANDLE waits[MAXIMUM_WAIT_OBJECTS];
        int waitCount = 0;
        for (int i = 0; i < slotCount; i++) {
            if (slots[i].state == SLOT_RUNNING)
                waits[waitCount++] = slots[i].process;
        }
        WaitForMultipleObjects(static_cast<DWORD>(waitCount), waits, FALSE, LOOP_WAIT_MS);
        ULONGLONG now = GetTickCount64();
        for (int i = 0; i < slotCount; i++) {
            ChildSlot *slot = &slots[i];
            if (slot->state != SLOT_RUNNING)
                continue;
            if (WaitForSingleObject(slot->process, 0) == WAIT_OBJECT_0) {
                Collect(slot);
                continue;
            }
            AcquireSRWLockShared(&slot->lock);
            ULONGLONG last = slot->lastLineTick;
            ReleaseSRWLockShared(&slot->lock);
            // The reader may have stamped a line after `now` was read.
            if (now > last && now - last > noProgressLimitMs) {
                StoppedAnswering(slot);
                continue;
            }
            ShowProgress(slot, now);
        }
    }
    SetEvent(allEnded);
    if (o.db[0])
        CloseDb();

    char line[LINE_BYTES];
    FormatTableHeader(line, sizeof line);
    OutText(line);
    static CliRecord records[MAX_CHILDREN];
    for (int i = 0; i < slotCount; i++) {
        records[i] = slots[i].record;
        FormatTableRow(records[i], line, sizeof line);
        OutText(line);
    }
    if (recordLost)
        ErrLine("velquor-cli: some records could not be written (see above); exit code 74 unless "
                "a RESTORE FAIL outranks it.");
    return CliExitWithRecords(CliExitCode(records, slotCount, userCancelled != 0), recordLost);
}
