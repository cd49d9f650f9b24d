// Identity signals over a batch of records, and the known-shared serial list.
#include "console/cli_signals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kSignalEmptySerial[] = "empty serial";
const char kSignalKnownShared[] = "serial on the known-shared list";
static const char kSharedPrefix[] = "serial shared with ";

void ParseKnownSerials(char *bytes, size_t length, int truncated, KnownSerials *out)
{
    out->text = bytes;
    out->length = 0;
    out->count = 0;
    out->skipped = 0;
    size_t pos = 0;
    if (length >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        pos = 3;
    size_t write = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && bytes[end] != '\n')
            end++;
        if (end == length && truncated)
            break;  // the limit cut this line: it may be half a serial
        size_t lineEnd = end;
        // A NUL ends the line's text.
        for (size_t i = pos; i < lineEnd; i++) {
            if (bytes[i] == '\0') {
                lineEnd = i;
                break;
            }
        }
        size_t a = pos, b = lineEnd;
        while (a < b && (bytes[a] == ' ' || bytes[a] == '\t' || bytes[a] == '\r'))
            a++;
        while (b > a && (bytes[b - 1] == ' ' || bytes[b - 1] == '\t' || bytes[b - 1] == '\r'))
            b--;
        pos = end + 1;
        if (a == b || bytes[a] == '#')
            continue;
        if (b - a > KNOWN_SERIAL_MAX_LENGTH) {
            out->skipped++;
            continue;
        }
        // The serial moves down over what was read already; write never passes a.
        memmove(bytes + write, bytes + a, b - a);
        write += b - a;
        bytes[write++] = '\0';
        out->count++;
    }
    out->length = write;
}

int IsKnownSharedSerial(const KnownSerials &list, const char *serial)
{
    if (!serial[0] || !list.text)
        return 0;
    for (size_t pos = 0; pos < list.length;) {
        const char *entry = list.text + pos;
        size_t n = strlen(entry);
        if (strcmp(entry, serial) == 0)
            return 1;
        pos += n + 1;
    }
    return 0;
}

void FormatSharedSignal(int others, char *buf, size_t cap)
{
    snprintf(buf, cap, "%s%d other %s", kSharedPrefix, others, others == 1 ? "adapter" : "adapters");
}

int IsSharedSignal(const char *text)
{
    return strncmp(text, kSharedPrefix, sizeof kSharedPrefix - 1) == 0;
}

static void RemoveSharedSignals(CliRecord *r)
{
    int kept = 0;
    for (int i = 0; i < r->signalCount && i < CLI_SIGNAL_MAX; i++) {
        if (IsSharedSignal(r->signals[i]))
            continue;
        if (kept != i)
            memcpy(r->signals[kept], r->signals[i], CLI_SIGNAL_BYTES);
        kept++;
    }
    r->signalCount = kept;
}

// Order of serial, then station, then port: one adapter's records lie together
// inside its serial's group.
static int CompareAdapters(const CliRecord &a, const CliRecord &b)
{
    int c = strcmp(a.serial, b.serial);
    if (c)
        return c;
    c = strcmp(a.station, b.station);
    if (c)
        return c;
    return a.port < b.port ? -1 : a.port > b.port ? 1 : 0;
}

static void SiftDown(const CliRecord *records, int *order, int root, int end)
{
    for (;;) {
        int child = 2 * root + 1;
        if (child >= end)
            return;
        if (child + 1 < end && CompareAdapters(records[order[child]], records[order[child + 1]]) < 0)
            child++;
        if (CompareAdapters(records[order[root]], records[order[child]]) >= 0)
            return;
        int t = order[root];
        order[root] = order[child];
        order[child] = t;
        root = child;
    }
}

// Heap sort of record positions: in place, no recursion, n log n at worst.
static void SortByAdapter(const CliRecord *records, int *order, int count)
{
    for (int i = count / 2 - 1; i >= 0; i--)
        SiftDown(records, order, i, count);
    for (int end = count - 1; end > 0; end--) {
        int t = order[0];
        order[0] = order[end];
        order[end] = t;
        SiftDown(records, order, 0, end);
    }
}

int AddIdentitySignals(CliRecord *records, int count, const KnownSerials *known, int *scratch)
{
    if (count <= 0)
        return 1;
    int *order = scratch;
    if (!order) {
        order = static_cast<int *>(malloc(static_cast<size_t>(count) * sizeof(int)));
        if (!order)
            return 0;
    }
    for (int i = 0; i < count; i++) {
        order[i] = i;
        RemoveSharedSignals(&records[i]);
        if (!records[i].serial[0])
            AddCliSignal(&records[i], kSignalEmptySerial);
        else if (known && IsKnownSharedSerial(*known, records[i].serial))
            AddCliSignal(&records[i], kSignalKnownShared);
    }
    SortByAdapter(records, order, count);
    for (int start = 0; start < count;) {
        int end = start + 1;
        int adapters = 1;
        while (end < count && strcmp(records[order[end]].serial, records[order[start]].serial) == 0) {
            if (CompareAdapters(records[order[end]], records[order[end - 1]]) != 0)
                adapters++;
            end++;
        }
        if (records[order[start]].serial[0] && adapters > 1) {
            char text[CLI_SIGNAL_BYTES];
            FormatSharedSignal(adapters - 1, text, sizeof text);
            for (int i = start; i < end; i++)
                AddCliSignal(&records[order[i]], text);
        }
        start = end;
    }
    if (!scratch)
        free(order);
    return 1;
}
