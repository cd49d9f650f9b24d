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

#include "common/shown_text.h"
#include "common/wtext.h"
#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_db.h"
#include "console/cli_options.h"
#include "console/cli_original.h"
#include "console/cli_preflight.h"
#include "console/cli_protocol.h"
#include "console/cli_record.h"
#include "console/cli_record_files.h"
#include "console/cli_rescue.h"
#include "console/cli_db.h"
#include "console/cli_spool.h"
#include "console/cli_signal_file.h"
#include "console/cli_signals.h"
#include "console/cli_run_text.h"
#include "core/app_state.h"
#include "d2xx/d2xx_binding.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_list.h"
#include "d2xx/device_match.h"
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
    MAX_CHILDREN = CLI_MAX_ADAPTERS,
    LINE_BYTES = 4096,  // the original configuration line is the longest
    // Driver indices without details named one by one; more are counted.
    SKIPPED_NAMED = 8,
    // The longest command line CreateProcessW takes, terminator included.
    CMD_UNITS = 32768,
};

enum SlotState { SLOT_QUEUED, SLOT_RUNNING, SLOT_DONE };

struct ChildSlot {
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
// Set by a reader thread when its child's output ends: the main loop wakes at
// once even when more children run than one wait can name.
static HANDLE childEnded;
// The adapters the driver listed, the indices it gave no details for, and the
// adapters the run leaves out, each with its reason.
static DeviceEntry listed[CLI_MAX_ADAPTERS];
static EnumSkipped skipped[CLI_MAX_ADAPTERS];
static int32_t skippedCount;
static CliLeftOut leftOut[CLI_MAX_ADAPTERS];
static int leftOutCount;
// The run's command as the driver traces name it (UTF-8), when recording.
static char *traceCommand;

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

// 0 when the driver is bound (and recorded, when asked) and the adapters listed
// into `listed`; otherwise the exit code, after saying why. *driverCount is the
// count the driver reported: more than CLI_MAX_ADAPTERS were not all listed.
static int LoadAndEnumerate(const CliOptions &o, int32_t *count, uint32_t *driverCount)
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
        size_t units = TraceCommandUnits(o);
        wchar_t *command = static_cast<wchar_t *>(malloc(units * sizeof(wchar_t)));
        traceCommand = static_cast<char *>(malloc(units * 3));
        if (command && traceCommand) {
            FormatTraceCommand(o, command, units);
            ToUtf8(command, traceCommand, units * 3);
        }
        free(command);
        if (!command || !traceCommand || !TracePath(o, L"enumeration.vqtrace", path) ||
            !StartDriverRecording(path, "enumeration", traceCommand)) {
            ErrLine("velquor-cli: unable to write the driver trace enumeration.vqtrace in the "
                    "--driver-trace folder; nothing was tested.");
            return CLI_EXIT_USAGE;
        }
    }
    if (EnumerateDevicesUpTo(listed, CLI_MAX_ADAPTERS, count, driverCount, skipped, &skippedCount) !=
        ENUM_OK) {
        ErrLine("velquor-cli: device enumeration failed.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    return 0;
}

static void Station(char *buf, size_t cap);

// The line that names a driver count velquor-cli cannot take whole.
static void SayTooManyAdapters(uint32_t driverCount, const char *consequence)
{
    char line[300];
    snprintf(line, sizeof line,
             "velquor-cli: the driver lists %lu adapters, more than the %d velquor-cli takes in one "
             "run; %s",
             static_cast<unsigned long>(driverCount), CLI_MAX_ADAPTERS, consequence);
    ErrLine(line);
}

static void DescribeDevice(const DeviceEntry &d, CliRecord *r)
{
    r->port = d.locId;
    DriverTextToUtf8(d.serial, DEVICE_SERIAL_BYTES, r->serial, sizeof r->serial);
    DriverTextToUtf8(d.description, DEVICE_DESCRIPTION_BYTES, r->description,
                     sizeof r->description);
    r->chip[0] = r->vidPid[0] = '\0';
    if (AdapterHidden(d))
        return;  // the driver told neither chip nor ids: none are made up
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
    if (o.test != CLI_TEST_CONFIG) {  // a configuration test has no size or pattern
        r->size = o.size;
        ToUtf8(CliPatternName(o.pattern), r->pattern, sizeof r->pattern);
    }
    r->originalMaxPower = -1;
}

// A text from the adapter as a console line shows it (common/shown_text.h).
static void Shown(const char *text, char *buf, size_t cap)
{
    buf[0] = '\0';
    Utf8AppendShown(buf, cap, text);
}

int RunCliList(const CliOptions &o)
{
    const DeviceEntry *devices = listed;
    int32_t count = 0;
    uint32_t driverCount = 0;
    int failed = LoadAndEnumerate(o, &count, &driverCount);
    if (failed)
        return failed;
    if (count == 0)
        ErrLine("No FTDI device found.");
    else if (!o.json)
        OutText("INDEX  CHIP          SERIAL            VID:PID    PORT    DESCRIPTION\r\n");
    for (int32_t i = 0; i < count; i++) {
        CliRecord r = {};
        DescribeDevice(devices[i], &r);
        int inUse = AdapterInUse(devices[i]);
        char line[LINE_BYTES] = "";
        if (o.json) {
            // Records keep the driver's exact texts, escaped as JSON.
            char serial[200] = "", description[600] = "", chip[64] = "";
            AppendJsonString(serial, sizeof serial, r.serial);
            AppendJsonString(description, sizeof description, r.description);
            AppendJsonString(chip, sizeof chip, r.chip);
            snprintf(line, sizeof line,
                     "{\"index\":%lu,\"chip\":%s,\"serial\":%s,\"description\":%s,"
                     "\"vid_pid\":\"%s\",\"port\":\"0x%04X\",\"in_use\":%s}\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), chip, serial, description,
                     r.vidPid, r.port, inUse ? "true" : "false");
        } else {
            char serial[400], description[800];
            Shown(r.serial[0] ? r.serial : "-", serial, sizeof serial);
            Shown(r.description, description, sizeof description);
            if (inUse) {
                snprintf(description, sizeof description, "%s", "(in use by another program)");
                if (AdapterHidden(devices[i]))
                    snprintf(r.vidPid, sizeof r.vidPid, "-");
            }
            snprintf(line, sizeof line, "%-5lu  %-12s  %-16s  %-9s  0x%04X  %s\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), r.chip[0] ? r.chip : "-",
                     serial, r.vidPid, r.port, description);
        }
        OutText(line);
    }
    // A misbehaving driver may claim hundreds: the first few are named, the rest counted.
    for (int32_t k = 0; k < skippedCount; k++) {
        char line[200];
        if (k == SKIPPED_NAMED) {
            snprintf(line, sizeof line,
                     "velquor-cli: the driver gave no details for %ld more indices; they are not "
                     "shown.",
                     static_cast<long>(skippedCount - k));
            ErrLine(line);
            break;
        }
        snprintf(line, sizeof line,
                 "velquor-cli: the driver gave no details for index %lu (driver status %lu); it is "
                 "not shown.",
                 static_cast<unsigned long>(skipped[k].driverIndex),
                 static_cast<unsigned long>(skipped[k].status));
        ErrLine(line);
    }
    if (driverCount > static_cast<uint32_t>(CLI_MAX_ADAPTERS)) {
        SayTooManyAdapters(driverCount, "only the first are shown.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    return CLI_EXIT_PASS;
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
    // Every field arrives escaped (cli_protocol.h): what it holds, an adapter's
    // text included, is one field's value and nothing more.
    char *fields[CLI_PROTOCOL_MAX_FIELDS] = {};
    int n = DecodeProtocolLine(line, fields, CLI_PROTOCOL_MAX_FIELDS);
    CliRecord &r = slot->record;
    AcquireSRWLockExclusive(&slot->lock);
    if (slot->recorded) {
        ReleaseSRWLockExclusive(&slot->lock);
        return;
    }
    char kind = strlen(fields[0]) == 1 ? fields[0][0] : '\0';
    if (kind == 'H') {
        // Alive is not enough: progress is a driver call that has returned.
        uint64_t calls = n >= 2 ? strtoull(fields[1], nullptr, 10) : 0;
        if (calls != slot->callsReturned) {
            slot->callsReturned = calls;
            slot->lastLineTick = GetTickCount64();
        }
    } else {
        slot->lastLineTick = GetTickCount64();
    }
    switch (kind) {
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
    char line[LINE_BYTES * 4];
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
    SetEvent(childEnded);
    return 0;
}

static void FinishRecordTexts(ChildSlot *slot)
{
    IsoTimeNow(slot->record.time, sizeof slot->record.time);
}

// Starts the child with exactly its own three handles inherited. Inheritance on
// its own would hand it every inheritable handle of this process too, this
// process's own standard handles among them: a controller reading velquor-cli
// through a pipe would then wait for the last child, long after velquor-cli
// ended. Without the handle list the child is not started at all. A process
// group of its own: Ctrl+C reaches the children only as the parent's cancel,
// which they handle the way closing the window is handled.
static BOOL CreateChildProcess(const wchar_t *exe, wchar_t *cmd, HANDLE in, HANDLE out, HANDLE err,
                               PROCESS_INFORMATION *pi)
{
    HANDLE own[3] = {in, out, err};
    DWORD ownCount = err ? 3 : 2;
    alignas(16) unsigned char attributeStore[256];
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore);
    SIZE_T attributeBytes = sizeof attributeStore;
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes))
        return FALSE;
    BOOL started = FALSE;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own,
                                  ownCount * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
        si.lpAttributeList = attributes;
        started = CreateProcessW(exe, cmd, nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &si.StartupInfo, pi);
    }
    DeleteProcThreadAttributeList(attributes);
    return started;
}

// The child's command line for this slot into cmd (CMD_UNITS), and the log
// file its record names. False when it does not fit: the system takes no more.
static bool BuildChildCommand(ChildSlot *slot, const CliOptions &o, const wchar_t *exe, wchar_t *cmd)
{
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
    if (slot->twins.count > 1) {
        wchar_t twins[TWIN_MAX * 11 + 16], index[16] = L"";
        TextAppendU64(index, 16, slot->device.driverIndex);
        ok = ok && FormatTwinLayout(slot->twins, twins, sizeof twins / sizeof twins[0]) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--twins") && AppendQuotedArg(cmd, CMD_UNITS, twins) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--index") && AppendQuotedArg(cmd, CMD_UNITS, index);
    }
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
        // The trace header's command goes through the child's standard input:
        // with a lot's serials in it, it would not fit in a command line.
        char name[200];
        BuildTraceFileName(slot->record.serial, slot->device.locId, name, sizeof name);
        wchar_t wideName[200];
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 200))
            wideName[0] = L'\0';
        wchar_t path[CLI_PATH_UNITS];
        ok = ok && TracePath(o, wideName, path) && AppendQuotedArg(cmd, CMD_UNITS, L"--driver-trace") &&
             AppendQuotedArg(cmd, CMD_UNITS, path);
    }
    return ok != 0;
}

static int StartChild(ChildSlot *slot, const CliOptions &o)
{
    wchar_t exe[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, exe, MAX_PATH))
        return 0;
    static wchar_t cmd[CMD_UNITS];
    if (!BuildChildCommand(slot, o, exe, cmd))
        return 0;
    size_t commandBytes = traceCommand ? strlen(traceCommand) + 1 : 0;

    // The child's ends are inheritable only here, and closed right after the
    // start, so no later child inherits them: each pipe ends when its child does.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    // Room for the trace command, so that handing it over never waits on the child.
    if (!CreatePipe(&childIn, &slot->toChild, &inherit, static_cast<DWORD>(commandBytes + 256)))
        return 0;
    if (!CreatePipe(&slot->fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(slot->toChild);
        return 0;
    }
    SetHandleInformation(slot->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(slot->fromChild, HANDLE_FLAG_INHERIT, 0);
    // The child's standard error: this process's own when that is a console or a
    // file (a line a child whose parent is gone prints goes where the parent's
    // went), else NUL. A pipe is never handed on: whoever reads it would wait for
    // the last child, long after velquor-cli ended.
    HANDLE nul = nullptr;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD consoleMode = 0;
    int shareErr = err && err != INVALID_HANDLE_VALUE &&
                   (GetFileType(err) == FILE_TYPE_DISK || GetConsoleMode(err, &consoleMode));
    if (!shareErr || !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &nul, 0, TRUE,
                                      DUPLICATE_SAME_ACCESS))
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE)
        nul = nullptr;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateChildProcess(exe, cmd, childIn, childOut, nul, &pi);
    if (!started && shareErr && nul) {
        // A system that refuses the shared standard error in the list gets the
        // child with NUL there instead: the test matters more than that line.
        CloseHandle(nul);
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE)
            nul = nullptr;
        started = CreateChildProcess(exe, cmd, childIn, childOut, nul, &pi);
    }
    DWORD startError = started ? ERROR_SUCCESS : GetLastError();
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (nul)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(slot->toChild);
        CloseHandle(slot->fromChild);
        slot->toChild = slot->fromChild = nullptr;
        SetLastError(startError);  // the reason the record gives
        return 0;
    }
    CloseHandle(pi.hThread);
    slot->process = pi.hProcess;
    if (traceCommand) {
        // Its first input line; the child reads it before anything else.
        size_t n = strlen(traceCommand);
        char *line = static_cast<char *>(malloc(n + 2));
        if (line) {
            snprintf(line, n + 2, "%s\n", traceCommand);
            WriteAll(slot->toChild, line, n + 1);
            free(line);
        }
    }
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
    char serial[400], shownStage[200], line[700];
    Shown(slot->record.serial[0] ? slot->record.serial : "-", serial, sizeof serial);
    Shown(stage, shownStage, sizeof shownStage);
    // The share of the adapter's whole test first, the stage under way beside it.
    snprintf(line, sizeof line, "[0x%04X %s] %d%% %s", slot->record.port, serial, percent,
             shownStage);
    ErrLine(line);
}

static void Finish(ChildSlot *slot, const char *verdict, const char *detail)
{
    if (verdict) {
        snprintf(slot->record.verdict, sizeof slot->record.verdict, "%s", verdict);
        snprintf(slot->record.detail, sizeof slot->record.detail, "%s", detail);
    }
    // A test the user stopped says so: whatever the worker saw as it stopped (a
    // read cut short, an offset) is not what went wrong with the adapter.
    if (userCancelled && strcmp(slot->record.verdict, "CANCELLED") == 0 &&
        strncmp(slot->record.detail, "cancelled by the user", 21) != 0)
        snprintf(slot->record.detail, sizeof slot->record.detail, "cancelled by the user");
    FinishRecordTexts(slot);
    AcquireSRWLockExclusive(&slot->lock);
    slot->recorded = 1;
    ReleaseSRWLockExclusive(&slot->lock);
    WriteRecord(slot->record);
    slot->state = SLOT_DONE;
    char serial[400], shownVerdict[80], shownDetail[1100], line[1700];
    Shown(slot->record.serial[0] ? slot->record.serial : "-", serial, sizeof serial);
    Shown(slot->record.verdict, shownVerdict, sizeof shownVerdict);
    Shown(slot->record.detail, shownDetail, sizeof shownDetail);
    snprintf(line, sizeof line, "[0x%04X %s] %s%s%s", slot->record.port, serial, shownVerdict,
             shownDetail[0] ? ": " : "", shownDetail);
    ErrLine(line);
    int done = 0;
    for (int i = 0; i < slotCount; i++)
        done += slots[i].state == SLOT_DONE;
    snprintf(line, sizeof line, "velquor-cli: %d of %d adapters done", done, slotCount);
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
        outcome = RescueOriginal(slot->device, slot->twins, slot->original, noProgressLimitMs,
                                 &status);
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
    // A crash ends with an exception code, which reads better in hexadecimal.
    if (!codeKnown)
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code unknown)");
    else if (code > 0xFFFFu)
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code 0x%08lX)",
                 static_cast<unsigned long>(code));
    else
        snprintf(detail, sizeof detail, "the test process ended without a result (exit code %lu)",
                 static_cast<unsigned long>(code));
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

// Adapters held by another program are listed without their texts: no serial
// can be matched to them, and they are tested by no one.
static bool AnyHidden(const DeviceEntry *devices, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (AdapterHidden(devices[i]))
            return true;
    }
    return false;
}

static void AddSlot(const DeviceEntry &device, int inUse)
{
    if (slotCount >= MAX_CHILDREN)
        return;
    ChildSlot &slot = slots[slotCount++];
    slot.device = device;
    slot.inUse = inUse;
}

// An adapter the run does not test, named on standard error with the reason and
// kept for the summary line.
static void LeaveOut(const char *chip, const char *serial, uint32_t port, const char *reason)
{
    char line[400];
    snprintf(line, sizeof line, "velquor-cli: not tested: [0x%04X %s] %s: %s", port,
             serial[0] ? serial : "-", chip, reason);
    if (leftOutCount < SKIPPED_NAMED * 4)  // the summary line counts them all
        ErrLine(line);
    else if (leftOutCount == SKIPPED_NAMED * 4)
        ErrLine("velquor-cli: more adapters are not tested; the summary line counts them all.");
    if (leftOutCount >= CLI_MAX_ADAPTERS)
        return;
    CliLeftOut &l = leftOut[leftOutCount++];
    snprintf(l.chip, sizeof l.chip, "%s", chip);
    snprintf(l.serial, sizeof l.serial, "%s", serial);
    snprintf(l.reason, sizeof l.reason, "%s", reason);
}

static void LeaveOutDevice(const DeviceEntry &d, const char *reason)
{
    char serial[96], chip[24];
    DriverTextToUtf8(d.serial, DEVICE_SERIAL_BYTES, serial, sizeof serial);
    ToUtf8(ChipName(d.type), chip, sizeof chip);
    LeaveOut(chip, serial, d.locId, reason);
}

// The indices the driver listed but gave no details for: never silently dropped.
static void LeaveOutSkipped()
{
    for (int32_t k = 0; k < skippedCount; k++) {
        char where[48], reason[96];
        snprintf(where, sizeof where, "at driver index %lu",
                 static_cast<unsigned long>(skipped[k].driverIndex));
        snprintf(reason, sizeof reason, "the driver gave no details (driver status %lu)",
                 static_cast<unsigned long>(skipped[k].status));
        LeaveOut("adapter", where, 0, reason);
    }
}

static int SelectAdapters(const CliOptions &o, const DeviceEntry *devices, int32_t count)
{
    slotCount = 0;
    leftOutCount = 0;
    if (o.serialCount == 0) {
        // Every FT232R, and every adapter another program holds: that one may be
        // an FT232R too, and a run must not end as if it were not there.
        LeaveOutSkipped();
        for (int32_t i = 0; i < count; i++) {
            if (AdapterInUse(devices[i]) && (devices[i].type == FT_DEVICE_232R || AdapterHidden(devices[i])))
                AddSlot(devices[i], 1);
            else if (devices[i].type == FT_DEVICE_232R)
                AddSlot(devices[i], 0);
            else
                LeaveOutDevice(devices[i], "not an FT232R");
        }
        if (slotCount == 0)
            ErrLine("velquor-cli: no FT232R adapter is attached; nothing was tested.");
        return slotCount > 0;
    }
    // Every adapter carrying a named serial, whatever its chip; two adapters with
    // one serial on different ports are both tested. A --serial must be attached;
    // of a --serials-file's lot, the attached adapters are tested. An adapter
    // listed without its texts (held by another program) matches no serial.
    static wchar_t serials[CLI_MAX_ADAPTERS][DEVICE_SERIAL_BYTES + 1];
    static unsigned char found[CLI_MAX_SERIALS];
    for (int32_t i = 0; i < count; i++)
        ConvertDriverText(devices[i].serial, DEVICE_SERIAL_BYTES, serials[i], DEVICE_SERIAL_BYTES + 1);
    memset(found, 0, sizeof found);
    for (int32_t i = 0; i < count; i++) {
        if (AdapterHidden(devices[i]))
            continue;
        int wanted = 0;
        for (int s = 0; s < o.serialCount; s++) {
            if (wcscmp(serials[i], CliSerial(o, s)) == 0) {
                found[s] = 1;
                wanted = 1;
            }
        }
        if (wanted)
            AddSlot(devices[i], AdapterInUse(devices[i]));
    }
    int missing = 0;
    for (int s = 0; s < o.namedSerialCount; s++) {
        if (found[s])
            continue;
        char utf8[200], shown[400];
        ToUtf8(CliSerial(o, s), utf8, sizeof utf8);
        Shown(utf8, shown, sizeof shown);
        char line[900];
        if (AnyHidden(devices, count))
            snprintf(line, sizeof line,
                     "velquor-cli: no attached adapter has serial %s; an adapter is in use by "
                     "another program, which lists it without its serial: it may be %s.",
                     shown, shown);
        else
            snprintf(line, sizeof line, "velquor-cli: no attached adapter has serial %s.", shown);
        ErrLine(line);
        missing = 1;
    }
    if (missing) {
        ErrLine("velquor-cli: nothing was tested.");
        return 0;
    }
    int fromFile = o.serialCount - o.namedSerialCount;
    if (fromFile > 0) {
        int attached = 0;
        for (int s = o.namedSerialCount; s < o.serialCount; s++)
            attached += found[s];
        char line[200];
        snprintf(line, sizeof line, "velquor-cli: %d of the %d serials of the --serials-file are attached.",
                 attached, fromFile);
        ErrLine(line);
        if (slotCount == 0)
            ErrLine("velquor-cli: no attached adapter has a serial of the --serials-file; nothing "
                    "was tested.");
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

// Marks the twins among the chosen adapters: entries at one port with one serial,
// as hosts that report no location id list identical adapters. Each child gets
// its twin's driver index and where the twins sat; the driver keeps that order
// only while nothing is plugged or unplugged, so the list is taken once more here
// and twins whose layout moved between the two are not tested at all.
static void MarkTwins(const DeviceEntry *devices, int32_t count)
{
    bool anyTwins = false;
    for (int i = 0; i < slotCount; i++) {
        ChildSlot &slot = slots[i];
        slot.twins = TwinLayout{};
        if (slot.inUse)
            continue;
        static bool matches[CLI_MAX_ADAPTERS];
        for (int32_t k = 0; k < count; k++)
            matches[k] = SamePlaceAndSerial(devices[k], slot.device) && !AdapterHidden(devices[k]);
        slot.twins = LayoutOf(devices, count, matches);
        anyTwins |= slot.twins.count > 1;
    }
    if (!anyTwins)
        return;
    static DeviceEntry again[CLI_MAX_ADAPTERS];
    int32_t againCount = 0;
    uint32_t againDriverCount = 0;
    if (EnumerateDevicesUpTo(again, CLI_MAX_ADAPTERS, &againCount, &againDriverCount, nullptr,
                             nullptr) != ENUM_OK)
        againCount = -1;
    for (int i = 0; i < slotCount; i++) {
        ChildSlot &slot = slots[i];
        if (slot.twins.count <= 1)
            continue;
        static bool matches[CLI_MAX_ADAPTERS];
        for (int32_t k = 0; k < againCount; k++)
            matches[k] = SamePlaceAndSerial(again[k], slot.device) && !AdapterHidden(again[k]);
        TwinLayout now = againCount >= 0 ? LayoutOf(again, againCount, matches) : TwinLayout{};
        if (!SameLayout(now, slot.twins) || slot.twins.count > TWIN_MAX)
            slot.twins.listed = -1;  // refused below, with its twins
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
    int32_t count = 0;
    uint32_t driverCount = 0;
    int failed = LoadAndEnumerate(o, &count, &driverCount);
    if (failed)
        return failed;
    if (driverCount > static_cast<uint32_t>(CLI_MAX_ADAPTERS)) {
        // Testing some of them would leave the others out without a record.
        SayTooManyAdapters(driverCount, "nothing was tested. Attach fewer adapters at once.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    if (!SelectAdapters(o, listed, count))
        return CLI_EXIT_NOTHING_TESTED;
    MarkTwins(listed, count);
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
    // Every child's command line is built before the first starts: one the
    // system cannot take stops the run before any adapter is touched or any
    // record written.
    wchar_t exe[MAX_PATH];
    static wchar_t cmd[CMD_UNITS];
    for (int i = 0; i < slotCount; i++) {
        if (slots[i].inUse || slots[i].twins.listed < 0)
            continue;  // never started
        if (!GetModuleFileNameW(nullptr, exe, MAX_PATH) || !BuildChildCommand(&slots[i], o, exe, cmd)) {
            char serial[400], line[700];
            Shown(slots[i].record.serial, serial, sizeof serial);
            snprintf(line, sizeof line,
                     "velquor-cli: the test process's command line for [0x%04X %s] would be longer "
                     "than the %d characters Windows takes; use shorter --log-dir and "
                     "--driver-trace paths. Nothing was tested.",
                     slots[i].record.port, serial, CMD_UNITS - 1);
            ErrLine(line);
            return CLI_EXIT_USAGE;
        }
    }
    for (int i = 0; i < slotCount; i++) {
        if (slots[i].inUse)
            Finish(&slots[i], "ERROR", kCliInUseDetail);
        else if (slots[i].twins.listed < 0)
            Finish(&slots[i], "ERROR", kCliTwinsDetail);
    }

    allEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    childEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int jobs = o.jobs > 0 ? o.jobs : slotCount;
    int cancelSent = 0;
    if (jobs < slotCount) {
        char line[200];
        snprintf(line, sizeof line, "velquor-cli: %d adapters, %d at a time (--jobs); the others wait.",
                 slotCount, jobs);
        ErrLine(line);
        for (int i = jobs; i < slotCount; i++) {
            snprintf(line, sizeof line, "[0x%04X %s] waiting", slots[i].record.port,
                     slots[i].record.serial[0] ? slots[i].record.serial : "-");
            ErrLine(line);
        }
    }
    int startedCount = 0;
    for (;;) {
        int running = 0;
        for (int i = 0; i < slotCount; i++)
            running += slots[i].state == SLOT_RUNNING;
        int cancelled = userCancelled != 0;
        for (int i = 0; i < slotCount && !cancelled && running < jobs; i++) {
            if (slots[i].state != SLOT_QUEUED)
                continue;
            if (StartChild(&slots[i], o)) {
                running++;
                if (startedCount++ >= jobs) {  // it was shown waiting
                    char line[200];
                    snprintf(line, sizeof line, "[0x%04X %s] started", slots[i].record.port,
                             slots[i].record.serial[0] ? slots[i].record.serial : "-");
                    ErrLine(line);
                }
            } else {
                wchar_t reason[300];
                SystemReason(GetLastError(), reason, 300);
                char detail[400] = "the test process could not be started: ";
                ToUtf8(reason, detail + strlen(detail), sizeof detail - strlen(detail));
                Finish(&slots[i], "ERROR", detail);
            }
        }
        if (cancelled && !cancelSent) {
            cancelSent = 1;
            ErrLine("velquor-cli: cancelling at the user's request: each running test stops as "
                    "soon as it safely can, a configuration change in flight is put back first, "
                    "and no waiting adapter is started.");
            for (int i = 0; i < slotCount; i++) {
                if (slots[i].state == SLOT_RUNNING)
                    SendCancel(&slots[i]);
                else if (slots[i].state == SLOT_QUEUED)
                    Finish(&slots[i], "CANCELLED", "cancelled by the user before it started");
            }
        }
        if (running == 0)
            break;
        // One wait names at most MAXIMUM_WAIT_OBJECTS handles: the readers'
        // event wakes the loop for any child's end, the process handles of the
        // first children only make that quicker.
        HANDLE waits[MAXIMUM_WAIT_OBJECTS];
        int waitCount = 0;
        waits[waitCount++] = childEnded;
        for (int i = 0; i < slotCount && waitCount < MAXIMUM_WAIT_OBJECTS; i++) {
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
    static char summary[16384];
    FormatRunSummary(records, slotCount, leftOut, leftOutCount, summary, sizeof summary);
    OutText(summary);
    if (recordLost)
        ErrLine("velquor-cli: some records could not be written (see above); exit code 74 unless "
                "a RESTORE FAIL outranks it.");
    return CliExitWithRecords(CliExitCode(records, slotCount, userCancelled != 0), recordLost);
}
