// Records on their way to the database: stored at once when it answers, else
// kept in a local spool (JSON Lines, one file per connection under
// %LOCALAPPDATA%\Velquor\spool) until sync, or the next test --db, sends them.
// Every process (stations, runs side by side, a test process whose parent is
// gone) reads and writes a spool only while holding its lock file, so no line is
// lost or written twice; a line that cannot be read back is moved aside into
// "<spool>.unreadable.jsonl", never dropped.
#pragma once

#include "console/cli_options.h"
#include "console/cli_record.h"

enum StoreOutcome { STORE_IN_DB, STORE_SPOOLED, STORE_LOST };

// Stores one finished record (giving it a record id first if it has none): into
// the database, or into the spool with one line on standard error saying why
// and where. STORE_LOST (also said on standard error) when neither could take it.
StoreOutcome StoreRecordInDb(const wchar_t *connection, CliRecord *record);

struct SyncCounts {
    int sent;      // stored and removed from the spool
    int kept;      // still in the spool (not reached, or refused)
    int setAside;  // unreadable lines moved aside
};

// Sends the spool of a connection, removing exactly what was stored. Lines on
// standard error say what could not be sent and why. 1 when nothing is left.
int SendSpool(const wchar_t *connection, SyncCounts *counts);

// `velquor-cli sync`: SendSpool and a summary line; exit 0 when nothing is left,
// 1 when records remain.
int RunCliSync(const CliOptions &options);
