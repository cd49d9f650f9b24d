// `velquor-cli history`: every record of one serial, oldest first, from the
// records' database or from JSON Lines files. The ordering and the table are
// pure (cli_history_text.cpp); reading the sources is here.
#pragma once

#include <cstddef>

#include "console/cli_options.h"
#include "console/cli_record.h"

// Sorts records oldest first (records of one second keep the order they were
// read in) and drops a record whose record id came before (one record read from
// two files, or a file and the spool). Returns the count left.
int OrderHistory(CliRecord *records, int count);

// The history table: time, station, lot, port, test, verdict, detail. Each
// writes one line with its CR LF, cut at cap - 1.
size_t FormatHistoryHeader(char *buf, size_t cap);
size_t FormatHistoryRow(const CliRecord &record, char *buf, size_t cap);

// Exit 0 with records shown, 1 when the serial has none, 2 when a source could
// not be read.
int RunCliHistory(const CliOptions &options);
