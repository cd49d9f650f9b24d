// The record files a run writes: each record goes to every output under the
// file's record lock (records/record_lock.cpp).
#include "records/record_files.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/io.h"
#include "records/record_lock.h"
#include "records/say.h"
#include "records/spool.h"

const wchar_t kCliChildDbVariable[] = L"VELQUOR_CLI_CHILD_DB";

// A record's CSV row or JSON line, and a CSV file's header.
enum : size_t { RECORD_LINE_BYTES = 16384 };

static void NameLostRecord(const CliRecord &r, const wchar_t *path)
{
    // On the heap: a finisher thread's stack is not sized for a path this long.
    const size_t whereBytes = static_cast<size_t>(CLI_PATH_UNITS) * 3;
    char *where = static_cast<char *>(malloc(whereBytes));
    if (!where)
        return;
    ToUtf8(path, where, whereBytes);
    ErrLine("velquor-cli: the record of adapter %s at port 0x%04X (%s) could not be written to %s.",
            Outside(r.serial[0] ? r.serial : "-"), r.port, Outside(r.verdict), Program(where));
    free(where);
}

// The JSON files' key: the record id, which no other record carries.
static CliPresenceKey IdKey(const CliRecord &r, char *buf, size_t cap)
{
    snprintf(buf, cap, "\"record_id\":\"%s\"", r.recordId);
    return CliPresenceKey{buf, strlen(buf), 0};
}

// The buffers of one write: each call has its own, so records of several
// adapters are written side by side.
struct RecordLines {
    char line[RECORD_LINE_BYTES];
    char header[RECORD_LINE_BYTES];
    char id[CLI_RECORD_ID_CHARS + 32];
    CliRecord shared;
};

static int WriteOutputs(const CliRecordOutputs &o, const CliRecord &r, int onlyMissing)
{
    RecordLines *b = static_cast<RecordLines *>(malloc(sizeof(RecordLines)));
    if (!b)
        return 0;
    // A key needs the record id: a record without one is written as it is.
    onlyMissing = onlyMissing && r.recordId[0];
    int all = 1;
    if (o.csv[0]) {
        size_t headerLength = FormatCsvHeader(b->header, sizeof b->header);
        size_t n = FormatCsvRow(r, b->line, sizeof b->line);
        // The CSV row has no record id: the same row, byte for byte, is the same
        // record (its time, port, serial and log name tell records apart).
        CliPresenceKey row = {b->line, n >= 2 ? n - 2 : n, 1};
        if (!AppendUnderRecordLock(o.csv, b->header, headerLength, b->line, n,
                                   onlyMissing ? &row : nullptr, nullptr)) {
            NameLostRecord(r, o.csv);
            all = 0;
        }
    }
    CliPresenceKey id = IdKey(r, b->id, sizeof b->id);
    if (o.json[0]) {
        size_t n = FormatJsonLine(r, b->line, sizeof b->line);
        if (!AppendUnderRecordLock(o.json, nullptr, 0, b->line, n, onlyMissing ? &id : nullptr,
                                   nullptr)) {
            NameLostRecord(r, o.json);
            all = 0;
        }
    }
    if (o.traceRecords[0]) {
        // The records sent with a recording name no folder of the PC: the log's
        // path may lie inside the user's profile, so only its file name is kept.
        b->shared = r;
        const char *name = strrchr(r.log, '\\');
        snprintf(b->shared.log, sizeof b->shared.log, "%s", name ? name + 1 : r.log);
        size_t n = FormatJsonLine(b->shared, b->line, sizeof b->line);
        if (!AppendUnderRecordLock(o.traceRecords, nullptr, 0, b->line, n,
                                   onlyMissing ? &id : nullptr, nullptr)) {
            NameLostRecord(r, o.traceRecords);
            all = 0;
        }
    }
    if (o.db[0]) {
        // Stored, or kept in the spool with a line saying where: either way the
        // record is safe. Only when neither took it is it lost. A second copy
        // is stored once: the database keys records by their id.
        b->shared = r;
        if (StoreRecordInDb(o.db, &b->shared) == STORE_LOST)
            all = 0;
    }
    free(b);
    return all;
}

int WriteRecordToOutputs(const CliRecordOutputs &o, const CliRecord &r)
{
    return WriteOutputs(o, r, 0);
}

int WriteMissingRecordToOutputs(const CliRecordOutputs &o, const CliRecord &r)
{
    return WriteOutputs(o, r, 1);
}

void IsoTimeNow(char *buf, size_t cap)
{
    SYSTEMTIME t;
    GetSystemTime(&t);
    snprintf(buf, cap, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond);
}
