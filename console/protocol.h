// The line protocol between velquor-cli and a test process, described once:
// its lines, their kinds as named constants, and the escaping every field goes
// through. Every field is escaped on the way out and unescaped on the way in,
// whatever the message, so a field (which may carry an adapter's text) can never
// start a line of its own or split into more fields. Pure.
#pragma once

#include <cstddef>

enum : int { CLI_PROTOCOL_MAX_FIELDS = 16 };

// The longest "STORE" line, its line end included: a record's JSON line with
// every byte escaped. The parent cuts the line it writes to this, the child
// reads lines this long, and the child's input pipe has room for it.
enum : size_t { CLI_STORE_LINE_BYTES = 1 << 16 };

// The line protocol from a child to its parent, one line each, fields separated
// by tabs, UTF-8, every field escaped on the way out and unescaped on the way in
// (below), so no field can start a line or split into fields. Each
// line's first field is its kind, a CLI_LINE_* constant below:
//   L <text>                        a log line (also in the adapter's log file)
//   P <stage> <percent>             progress, a few a second at most
//   B <baud> <tx> <rx> <mismatches> <timeouts> <elapsed ms>   a baud's exact sums
//   C <configuration label> <original MaxPower or empty> <EEPROM words or empty>
//   O <record> <4 strings>          the first configuration read, each field in
//                                   hexadecimal (console/original.h)
//   W <even word> <word> <word>     the word probe's pair before its first write,
//                                   in hexadecimal (console/original.h)
//   W                               the pair is back and confirmed
//   E 1                             a configuration change begins
//   E 0 <1|0>                       it has ended, with the original configuration
//                                   confirmed (1: read back as first read) or not (0)
//   S <signal>                      a configuration finding, one line each
//   R <verdict> <status> <detail>   the result, last
//   H <driver calls returned>       still alive (every second), and how far on
//   K <ppm>                         the bit clock's error, when the test measured it
// The parent writes to the child's standard input, one line each: "CANCEL" to
// cancel it; "STORE" <the record's JSON line> before it writes the child's
// record, and "RECORDED" once every output holds it. A child keeps its record
// after its result until "RECORDED". The parent keeps that input open until the
// child has ended, so the end of the input means the parent is gone: the child
// cancels, and writes the record handed over (where no file holds it yet) or,
// without one, its own.

// The kinds of a test process's lines, each its first field.
constexpr char CLI_LINE_LOG[] = "L";
constexpr char CLI_LINE_PROGRESS[] = "P";
constexpr char CLI_LINE_BAUD[] = "B";
constexpr char CLI_LINE_CONFIG[] = "C";
constexpr char CLI_LINE_ORIGINAL[] = "O";
constexpr char CLI_LINE_WORDS[] = "W";
constexpr char CLI_LINE_CHANGE[] = "E";
constexpr char CLI_LINE_SIGNAL[] = "S";
constexpr char CLI_LINE_RESULT[] = "R";
constexpr char CLI_LINE_HEARTBEAT[] = "H";
constexpr char CLI_LINE_CLOCK[] = "K";
// The parent's lines to a test process.
constexpr char CLI_LINE_CANCEL[] = "CANCEL";
constexpr char CLI_LINE_STORE[] = "STORE";
constexpr char CLI_LINE_RECORDED[] = "RECORDED";

// Joins fields with tabs, each escaped (backslash as "\\", tab as "\t", line
// feed as "\n", carriage return as "\r"), and ends the line with "\n". The
// result is cut only at whole fields: a field that does not fit in cap is left
// out with everything after it. Returns the length written (0 when not even
// the first field fits).
size_t EncodeProtocolLine(const char *const *fields, int count, char *buf, size_t cap);

// Splits one received line (without its line end) at its tabs, in place, and
// unescapes each field. Returns the number of fields (at most max: anything
// beyond stays in the last one); fields[i]
// point into line. An unknown escape keeps its character; a lone backslash at
// the end is kept as it is.
int DecodeProtocolLine(char *line, char **fields, int max);
