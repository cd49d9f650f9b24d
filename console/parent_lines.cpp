// The reader of one child's standard output, on a thread of its own: each
// protocol line (console/protocol.h) applied to the child's slot under the
// slot's lock, until the child's output ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/original.h"
#include "console/parent_lines.h"
#include "console/parent_run.h"
#include "console/protocol.h"
#include "records/record.h"

static void ApplyLine(ChildSlot *slot, char *line)
{
    // Every field arrives escaped (console/protocol.h): what it holds, an adapter's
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
    if (kind == CLI_LINE_HEARTBEAT[0]) {
        // Alive is not enough, and neither is a line (the progress line repeats
        // the last figure while a call hangs): progress is a driver call that has
        // returned, and only the heartbeat counts those.
        uint64_t calls = n >= 2 ? strtoull(fields[1], nullptr, 10) : 0;
        if (calls != slot->callsReturned) {
            slot->callsReturned = calls;
            slot->lastLineTick = GetTickCount64();
        }
    }
    switch (kind) {
    case CLI_LINE_ORIGINAL[0]:
        slot->haveOriginal = ParseOriginalFields(fields + 1, n - 1, &slot->original);
        break;
    case CLI_LINE_WORDS[0]:
        ParseWordsFields(fields + 1, n - 1, &slot->words);
        break;
    case CLI_LINE_CHANGE[0]:
        if (n >= 2)
            slot->changeInFlight = fields[1][0] == '1';
        // An end that does not say the original is confirmed is a failed restore.
        if (n >= 2 && fields[1][0] == '0' && (n < 3 || strcmp(fields[2], "1") != 0))
            slot->endUnconfirmed = 1;
        break;
    case CLI_LINE_PROGRESS[0]:
        if (n >= 3) {
            snprintf(slot->stage, sizeof slot->stage, "%s", fields[1]);
            slot->percent = atoi(fields[2]);
        }
        break;
    case CLI_LINE_BAUD[0]:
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
    case CLI_LINE_CONFIG[0]:
        if (n >= 2) {
            snprintf(r.config, sizeof r.config, "%s", fields[1]);
            r.originalMaxPower = n >= 3 && fields[2][0] ? atoi(fields[2]) : -1;
            snprintf(r.eepromWords, sizeof r.eepromWords, "%s", n >= 4 ? fields[3] : "");
        }
        break;
    case CLI_LINE_SIGNAL[0]:
        if (n >= 2)
            AddCliSignal(&r, fields[1]);
        break;
    case CLI_LINE_CLOCK[0]:
        if (n >= 2 && fields[1][0]) {
            r.clockMeasured = 1;
            r.clockErrorPpm = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
        }
        break;
    case CLI_LINE_RESULT[0]:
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

DWORD WINAPI ReadChild(void *parameter)
{
    ChildSlot *slot = static_cast<ChildSlot *>(parameter);
    char line[CHILD_LINE_READ_BYTES];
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
    SetEvent(slot->run->childEnded);
    return 0;
}
