// The console companion's two roles: the parent that lists adapters and runs a
// batch, and the child that hosts one adapter's test. Each role tells the
// console's front-end functions where log lines go.
#pragma once

#include "console/cli_options.h"

// Where AppendLog sends a line (UTF-16) in this process.
typedef void (*CliLogSink)(const wchar_t *text);
void SetCliLogSink(CliLogSink sink);
// The list position the front-end functions report as picked (-1: none).
void SetCliPickedDevice(int position);

int RunCliList(const CliOptions &options);
int RunCliTest(const CliOptions &options);
int RunCliChild(const CliOptions &options);

// The line protocol from a child to its parent, one line each, fields separated
// by tabs, UTF-8:
//   L <text>                        a log line (also in the adapter's log file)
//   P <stage> <percent>             progress, a few a second at most
//   B <baud> <tx> <rx> <mismatches> <timeouts> <elapsed ms>   a baud's exact sums
//   C <configuration label> <original MaxPower or empty>
//   R <verdict> <status> <detail>   the result, last
//   H                               still alive (every second)
// The parent writes "CANCEL" to the child's standard input to cancel it; the
// end of that input (the parent gone) cancels it too.
