// What a test process tells its parent, and its adapter's log file: one
// protocol line per notice (console/host.h lists them), each written whole,
// and the log file's header and time-stamped lines. What is sent is kept in
// the process's record as well, for a parent that is gone.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/version.h"
#include "common/wtext.h"
#include "console/child_internal.h"
#include "console/host.h"
#include "console/original.h"
#include "console/protocol.h"
#include "console/run_text.h"
#include "core/app_state.h"
#include "core/config_verdict.h"
#include "core/eeprom_words.h"
#include "d2xx/call_progress.h"
#include "records/io.h"
#include "records/record.h"
#include "records/record_files.h"
#include "records/say.h"

// The process whose log lines AppendLog hands to ChildLogSink: the console's
// log sink is a plain function (console/host.h) with no context of its own, so
// StartChildLog sets this once, before any thread but the main one exists.
static ChildProcess *logOwner;

// One protocol line in one write, so a line is whole or absent. Every field is
// escaped (console/protocol.h): an adapter's text inside one cannot start a line.
// Lines come from the host's thread and, for a change, from the worker's.
void EmitFields(ChildProcess *child, const char *const *fields, int count)
{
    AcquireSRWLockExclusive(&child->emitLock);
    size_t n = EncodeProtocolLine(fields, count, child->emitLine, sizeof child->emitLine);
    if (n)
        WriteAll(child->parentOut, child->emitLine, n);
    ReleaseSRWLockExclusive(&child->emitLock);
}

void Emit(ChildProcess *child, std::initializer_list<const char *> fields)
{
    EmitFields(child, fields.begin(), static_cast<int>(fields.size()));
}

// On the worker's thread, inside the change gate: the parent knows of the change
// before the first write is issued, and of its end once the read-back is done,
// with whether that read-back confirmed the original: an end that did not is a
// restore failure the parent must know of even if this process never gets to
// send its result.
void EmitChange(ChildProcess *child, int inFlight, int originalConfirmed)
{
    if (inFlight)
        Emit(child, {CLI_LINE_CHANGE, "1"});
    else
        Emit(child, {CLI_LINE_CHANGE, "0", originalConfirmed ? "1" : "0"});
}

// The original configuration, as hexadecimal fields (console/original.h).
void EmitOriginal(ChildProcess *child, const EepromImage *image)
{
    static char line[CLI_ORIGINAL_LINE_BYTES];
    if (!FormatOriginalLine(*image, line, sizeof line))
        return;
    const char *fields[CLI_PROTOCOL_MAX_FIELDS];
    int count = 0;
    fields[count++] = line;
    for (char *p = line; *p && count < CLI_PROTOCOL_MAX_FIELDS; p++) {
        if (*p == '\t') {
            *p = '\0';
            fields[count++] = p + 1;
        }
    }
    EmitFields(child, fields, count);
}

void EmitHeartbeat(ChildProcess *child)
{
    char calls[24];
    snprintf(calls, sizeof calls, "%llu", static_cast<unsigned long long>(DriverCallsReturned()));
    Emit(child, {CLI_LINE_HEARTBEAT, calls});
}

// A log line: to the parent and, time-stamped, to the log file.
static void ChildLogSink(const wchar_t *text)
{
    ChildProcess *child = logOwner;
    char utf8[CHILD_LINE_BYTES];
    ToUtf8(text, utf8, sizeof utf8 - 4);
    Emit(child, {CLI_LINE_LOG, utf8});
    if (child->logFile && child->logFile != INVALID_HANDLE_VALUE) {
        char annotated[CHILD_LINE_BYTES + 200];
        AnnotateStatusLine(utf8, annotated, sizeof annotated);
        // Every line of the file carries its time (UTC, as its header says).
        SYSTEMTIME t;
        GetSystemTime(&t);
        char line[CHILD_LINE_BYTES + 240];
        snprintf(line, sizeof line, "%02u:%02u:%02u.%03u %s\r\n", t.wHour, t.wMinute, t.wSecond,
                 t.wMilliseconds, annotated);
        WriteAll(child->logFile, line, strlen(line));
    }
}

void StartChildLog(ChildProcess *child)
{
    logOwner = child;
    SetCliLogSink(ChildLogSink);
}

// The header an adapter's log file starts with: who wrote it, where, for which
// adapter and test, and when.
void WriteLogHeader(ChildProcess *child, const CliOptions &o)
{
    CliRecord r = {};
    snprintf(r.toolVersion, sizeof r.toolVersion, "%s", VQ_VERSION_TEXT);
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        name[0] = L'\0';
    ToUtf8(name, r.station, sizeof r.station);
    ToUtf8(o.childSerial, r.serial, sizeof r.serial);
    r.port = o.childLoc;
    ToUtf8(CliTestName(o), r.test, sizeof r.test);
    if (o.test != CLI_TEST_CONFIG) {
        r.size = o.size;
        ToUtf8(CliPatternName(o.pattern), r.pattern, sizeof r.pattern);
    }
    char start[32];
    IsoTimeNow(start, sizeof start);
    char header[SAY_LINE_BYTES];
    size_t n = FormatLogHeader(r, start, header, sizeof header);
    WriteAll(child->logFile, header, n);
}

void EmitResult(ChildProcess *child, const char *verdict, uint32_t status, const char *detail)
{
    CliRecord &own = child->record;
    snprintf(own.verdict, sizeof own.verdict, "%s", verdict);
    own.status = status;
    snprintf(own.detail, sizeof own.detail, "%s", detail);
    char number[16];
    snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(status));
    Emit(child, {CLI_LINE_RESULT, verdict, number, detail});
}

void EmitClock(ChildProcess *child, int32_t ppm)
{
    if (ppm == CLOCK_NOT_MEASURED)
        return;
    child->record.clockMeasured = 1;
    child->record.clockErrorPpm = ppm;
    char number[16];
    snprintf(number, sizeof number, "%ld", static_cast<long>(ppm));
    Emit(child, {CLI_LINE_CLOCK, number});
}

void EmitConfig(ChildProcess *child)
{
    CliRecord &own = child->record;
    char label[32];
    ToUtf8(ConfigVerdictLabel(appState.configVerdict), label, sizeof label);
    int32_t power = appState.configOriginalMaxPower;
    const char *words = EepromWordsText(appState.configWords);
    snprintf(own.config, sizeof own.config, "%s", label);
    snprintf(own.eepromWords, sizeof own.eepromWords, "%s", words);
    own.originalMaxPower = power >= 0 ? power : -1;
    char powerText[16] = "";
    if (power >= 0)
        snprintf(powerText, sizeof powerText, "%ld", static_cast<long>(power));
    Emit(child, {CLI_LINE_CONFIG, label, powerText, words});
}

void EmitWords(ChildProcess *child, const WordProbeRecord *words)
{
    char even[8], first[8], second[8];
    snprintf(even, sizeof even, "%02lX", static_cast<unsigned long>(words->evenWord));
    snprintf(first, sizeof first, "%04X", words->original[0]);
    snprintf(second, sizeof second, "%04X", words->original[1]);
    Emit(child, {CLI_LINE_WORDS, even, first, second});
}
