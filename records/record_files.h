// Writing one finished record to every file a run asked for: the --csv file, the
// --json file and the driver trace folder's records.jsonl. The one path by which
// the parent, and a test process whose parent is gone, store a record.
#pragma once

#include "records/record.h"
#include "records/units.h"

struct CliRecordOutputs {
    wchar_t csv[CLI_PATH_UNITS];           // empty: not asked for
    wchar_t json[CLI_PATH_UNITS];
    wchar_t traceRecords[CLI_PATH_UNITS];  // records.jsonl beside the driver traces
    wchar_t db[CLI_DB_UNITS];              // the records' database (StoreRecordInDb)
};

// The environment variable through which a parent hands --db to its children.
extern const wchar_t kCliChildDbVariable[];

// Appends the record to every output, and stores it in the database (or its
// spool, StoreRecordInDb) when one is given. Each append takes the file's record lock
// (shared by every process and station appending to it), then, under it, gives
// a new CSV file its header, ends a last line left without a line end, and
// writes the line in one write, flushed; a write that falls short is cut back
// out of the file before the lock is given up (AppendUnderRecordLock). A file
// that cannot be opened, locked or written is tried again for a few seconds. Returns 1 when every output holds the
// record; otherwise names each file that does not on standard error and returns
// 0: the run's exit code is then CLI_EXIT_RECORD_LOST unless a RESTORE FAIL
// outranks it (CliExitWithRecords).
int WriteRecordToOutputs(const CliRecordOutputs &outputs, const CliRecord &record);

// The same for a record that another process may have written already (a
// parent killed in the middle of its writes): under each file's record lock, a
// file that already holds the record is left as it is. The JSON files are
// searched for its record_id, the CSV file for its row, byte for byte, as a line
// of its own; the database keys records by record_id anyway. Returns as above,
// a file that already held the record counting as written.
int WriteMissingRecordToOutputs(const CliRecordOutputs &outputs, const CliRecord &record);

// The current UTC time as a record writes it: 2026-12-16T20:31:05Z.
void IsoTimeNow(char *buf, size_t cap);
