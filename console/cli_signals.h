// Identity signals: what a batch of records shows that one adapter cannot. A
// serial seen on another adapter (another port or station), a serial on the list
// of serials known to be shared by counterfeit adapters, an empty serial. Pure:
// the list arrives as bytes, records as plain structs.
#pragma once

#include <cstddef>

#include "console/cli_record.h"

// The list file beside the exe: one serial a line, read as outside input.
#define CLI_KNOWN_SERIALS_FILE "known-shared-serials.txt"
enum : size_t {
    // At most this much of the file is read; the rest is ignored, and said so.
    KNOWN_SERIALS_MAX_BYTES = 1u << 20,
    // A line longer than this is no serial the driver can report: skipped.
    KNOWN_SERIAL_MAX_LENGTH = 64,
};

// The serials, each terminated, back to back inside the caller's text.
struct KnownSerials {
    const char *text;
    size_t length;
    int count;
    int skipped;  // lines too long to be a serial
};

// Parses the file's bytes in place: every line (LF or CR LF) trimmed of outer
// spaces and tabs; blank lines and lines starting with '#' are skipped; a UTF-8
// byte-order mark at the start is ignored; a last line cut by the read limit
// (truncated set) is dropped. NUL bytes end their line.
void ParseKnownSerials(char *bytes, size_t length, int truncated, KnownSerials *out);
// Whether serial (non-empty) is on the list.
int IsKnownSharedSerial(const KnownSerials &list, const char *serial);

// The signal texts.
extern const char kSignalEmptySerial[];
extern const char kSignalKnownShared[];
// "serial shared with N other adapters" ("1 other adapter").
void FormatSharedSignal(int others, char *buf, size_t cap);
// Whether a text is a shared-serial signal (any N).
int IsSharedSignal(const char *text);

// Adds the identity signals to every record: an adapter is one station and port;
// records of one adapter count once. A record's earlier shared-serial signal is
// replaced by the one these records show. known may be null (no list). Takes
// O(n log n); scratch holds count ints (null: the function allocates and frees
// its own; returns 0 when that fails, the records unchanged).
int AddIdentitySignals(CliRecord *records, int count, const KnownSerials *known, int *scratch);
