// One adapter's result as the console companion writes it: the record, its CSV
// row and JSON line, the end-of-run table row, the log file name and the exit
// code of a whole run. Pure: texts are UTF-8, nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/test_stats.h"
#include "records/verdict.h"

enum : int { CLI_BAUD_COUNT = 3 };
// Identity and configuration signals one record can carry, each a short text.
enum : int { CLI_SIGNAL_MAX = 8, CLI_SIGNAL_BYTES = 96 };

struct CliBaudFigures {
    int tested;
    uint64_t tx;
    uint64_t rx;
    uint64_t mismatches;
    uint64_t timeouts;
    uint64_t throughput;  // bytes per second
    uint64_t elapsedMs;
};

enum : int { CLI_RECORD_ID_CHARS = 32 };  // 128 bits in hexadecimal

struct CliRecord {
    // Random, made once per record: a record stored or sent twice is stored once.
    char recordId[CLI_RECORD_ID_CHARS + 1];
    char time[32];  // UTC, ISO 8601, end of the test
    char station[64];
    char lot[64];  // the incoming lot or order the adapter belongs to; may be empty
    char toolVersion[24];
    uint32_t port;  // location id
    char serial[96];
    char description[192];
    char chip[24];
    char vidPid[12];
    char test[8];
    uint64_t size;    // 0 for a configuration test: written empty (JSON null)
    char pattern[8];  // empty for a configuration test
    char verdict[16];
    char config[24];           // the configuration label; empty when not probed
    char eepromWords[16];      // how the EEPROM stored words (EepromWordsText); empty when not probed
    int32_t originalMaxPower;  // -1 when not read
    uint32_t status;           // the failing driver status, 0 when none
    char detail[256];
    char log[1024];
    CliBaudFigures bauds[CLI_BAUD_COUNT];  // 1M, 2M, 3M
    // The bit clock's rate error in parts per million, negative when the adapter
    // is slow; only an AUTO run whose three bauds went through measures it.
    int clockMeasured;
    int32_t clockErrorPpm;
    // What a batch shows that one adapter cannot, and settings that fail in use:
    // "serial shared with 2 other adapters", "empty serial", "TXD and RXD inverted".
    int signalCount;
    char signals[CLI_SIGNAL_MAX][CLI_SIGNAL_BYTES];
};

// Adds a signal unless the record already holds that text or is full; cut to fit.
void AddCliSignal(CliRecord *record, const char *text);
// The signals joined with "; " (the CSV field and the table), cut at cap - 1.
void JoinCliSignals(const CliRecord &record, char *buf, size_t cap);

// The details of the ERROR records of adapters that were not tested: one held by
// another program, and twins (two adapters listed the same way) whose order the
// driver did not keep.
extern const char kCliInUseDetail[];  // "in use by another program: not tested"
extern const char kCliTwinsDetail[];  // "cannot be told apart: test them one at a time"

// A log line that ends in a driver status ("... D2XX status: 4") with the
// status's meaning after it ("... D2XX status: 4 (input/output error, often
// unplugged)"); any other line (and status 0) as it is. Cut at cap - 1 bytes.
void AnnotateStatusLine(const char *line, char *buf, size_t cap);

// What explains a speed or AUTO verdict other than PASS, from the summary record:
// the first mismatch, a time-out, a driver status, or the configuration verdict.
void DescribeFailure(const TestStats &summary, int autoMode, uint32_t configVerdict,
                     const char *verdict, char *buf, size_t cap);

// A configuration detail ("configuration FIXED / SUSPECT") with why after it
// (": EEPROM words AT ONCE: ..."); any other detail, or an empty why, stays as
// it is. Cut at cap - 1 bytes.
void AddConfigReason(char *detail, size_t cap, const char *why);

// The position of a baud rate in CliRecord::bauds, -1 for any other.
int CliBaudSlot(uint32_t baud);

// The record's columns, in the order of the CSV header and named as it names
// them: one list for the CSV file and the database table, so that a field added
// here reaches both. Numbers are whole and may be absent (an untested baud,
// MaxPower not read); texts have a most bytes (UTF-8) they can hold.
enum CliColumnKind { CLI_COLUMN_TEXT, CLI_COLUMN_NUMBER };
struct CliColumn {
    const char *name;
    CliColumnKind kind;
    size_t maxBytes;  // texts: the longest value, without its terminator
    int fromAdapter;  // texts the adapter supplied (spreadsheet formula guard)
};
// Room enough for every column (a check in records/record.cpp holds the list to it).
enum : int { CLI_COLUMN_ROOM = 64 };
int CliColumnCount();
const CliColumn &CliColumnAt(int column);
// A column's value as the CSV writes it (unquoted): numbers in decimal, the port
// as 0x and four or more hexadecimal digits, an absent number as an empty text.
void CliColumnText(const CliRecord &record, int column, char *buf, size_t cap);
// A number column's value; 0 when absent (or the column is a text). Numbers
// are signed (the clock error is negative for a slow adapter); an unsigned
// figure beyond the signed range reads as INT64_MAX, which no figure nears.
int CliColumnNumber(const CliRecord &record, int column, int64_t *value);
// Sets a column from its text as CliColumnText gives it (an empty number:
// absent). 0 when the text does not fit or is no such value.
int SetCliColumnText(CliRecord *record, int column, const char *text);
// How a column's value is kept in CliRecord, for the record's JSON line: it is
// written and read back walking the same columns, by their names, so that a
// field added to the list reaches the line too (the baud columns stand there as
// one array, "bauds", in their place). OPTIONAL_U64: 0 is absent (a
// configuration test has no size); OPTIONAL_I32: below 0 is absent.
enum CliValueKind {
    CLI_VALUE_TEXT,
    CLI_VALUE_PORT,
    CLI_VALUE_OPTIONAL_U64,
    CLI_VALUE_U32,
    CLI_VALUE_OPTIONAL_I32,
    CLI_VALUE_BAUD,
    CLI_VALUE_SIGNALS,  // the list, as one text joined with "; "
    CLI_VALUE_CLOCK,    // signed ppm, absent unless measured
};
struct CliColumnValue {
    CliValueKind kind;
    size_t offset;  // of the member in CliRecord
    int baudSlot;   // CLI_VALUE_BAUD: the slot and the figure
    int baudField;
};
const CliColumnValue &CliColumnValueAt(int column);
// A column's key in the JSON line: its name; "bauds" for the first baud
// column, which stands for the array of all the bauds' figures; null for the
// other baud columns, which are inside that array.
const char *CliJsonKeyAt(int column);
// True when the baud at this slot of the record was tested and did not pass:
// a byte wrong or missing, a time-out, or fewer bytes sent than the test asked
// (the run was cut short). Its throughput measures nothing then.
bool CliBaudFailed(const CliRecord &record, int slot);
// A baud's six figures by number, as the columns and the JSON line name them:
// tx, rx, mismatches, timeouts, throughput, elapsed_ms.
enum : int { CLI_BAUD_FIELDS = 6 };
const char *CliBaudFieldName(int field);
uint64_t CliBaudFieldValue(const CliBaudFigures &figures, int field);

// Each writes one line with its CR LF, cut (never overflowed) at cap - 1
// bytes; the result is the length written.
size_t FormatCsvHeader(char *buf, size_t cap);
size_t FormatCsvRow(const CliRecord &record, char *buf, size_t cap);
size_t FormatJsonLine(const CliRecord &record, char *buf, size_t cap);
size_t FormatTableHeader(char *buf, size_t cap);
size_t FormatTableRow(const CliRecord &record, char *buf, size_t cap);

// How the start of an existing CSV file compares with this version's header.
// A file written again by a spreadsheet is still ours: a UTF-8 byte-order mark,
// CR LF, LF or CR line ends and quoted field names are accepted. For a header
// that really differs, why receives the first field that differs, as
// 'field 5 is "serial" in the file, "port" in this version'.
enum CsvHeaderMatch { CSV_HEADER_EMPTY, CSV_HEADER_SAME, CSV_HEADER_DIFFERS };
CsvHeaderMatch CompareCsvHeader(const char *fileStart, size_t length, char *why, size_t cap);

// A CSV field as spreadsheets read it back: quoted when it holds a comma, a
// quote, a line break or outer spaces, quotes doubled. A text that came from the
// adapter and starts like a formula (=, +, -, @, tab, CR) is prefixed with an
// apostrophe so a spreadsheet never evaluates it.
void AppendCsvField(char *buf, size_t cap, const char *text, int fromAdapter);
// A JSON string with its quotes: quote, backslash and control characters escaped.
void AppendJsonString(char *buf, size_t cap, const char *text);

// "<serial>_<port>_<yyyymmdd-hhmmss>.log" with every character a file name cannot
// hold, and every one shown as an escape (common/shown_text.h), replaced by '_'
// (an empty serial gives "noserial"). A twin (one of
// adapters listed with one serial at one port, as a host that reports no port
// lists clones) is told apart as the run tells it: by its place in the
// driver's list, twinIndex, "<serial>_<port>_index<n>_<yyyymmdd-hhmmss>.log";
// -1 for any other adapter.
void BuildLogFileName(const char *serial, uint32_t port, const char *isoTime, char *buf,
                      size_t cap, int64_t twinIndex = -1);

// "<serial>_<port>.vqtrace" ("<serial>_<port>_index<n>.vqtrace" for a twin), the
// adapter's driver trace, named as the log file.
void BuildTraceFileName(const char *serial, uint32_t port, char *buf, size_t cap,
                        int64_t twinIndex = -1);

// The run's exit code from its records: 3 RESTORE FAIL anywhere, else 5 when the
// user cancelled, else 1 for a FAIL or ERROR, else 2 for SUSPECT or CHECK CONFIG,
// else 0. No record at all is 4.
int CliExitCode(const CliRecord *records, int count, int userCancelled);

enum : int {
    CLI_EXIT_PASS = 0,
    CLI_EXIT_FAIL = 1,
    CLI_EXIT_SUSPECT = 2,
    CLI_EXIT_RESTORE_FAIL = 3,
    CLI_EXIT_NOTHING_TESTED = 4,
    CLI_EXIT_CANCELLED = 5,
    CLI_EXIT_USAGE = 64,
    CLI_EXIT_RECORD_LOST = 74,  // a record could not be written (sysexits' EX_IOERR)
    // Every adapter passed, and records wait in the spool for a database that
    // did not answer (sysexits' EX_TEMPFAIL): nothing is lost, sync sends them.
    CLI_EXIT_SPOOLED = 75,
};

// The run's exit code once its records are written: a record that could not be
// written gives CLI_EXIT_RECORD_LOST, which only RESTORE FAIL outranks; records
// kept in the spool turn a pass (0) into CLI_EXIT_SPOOLED and leave every
// other code as it is, so no verdict hides behind them.
int CliExitWithRecords(int code, int recordLost, int spooled);

// Sets the record's verdict to the words of verdict.
void SetCliVerdict(CliRecord *record, CliVerdict verdict);
