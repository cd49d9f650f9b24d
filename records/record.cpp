// The console companion's record as columns: the column list every record file
// and the database share, each column's text and number, and the record's
// signals, the CSV header and its check against an existing file. Bounded
// appends into caller-sized byte buffers: an over-long text is cut, never
// overflowed. A record's CSV row and JSON line are records/record_lines.cpp's.
#include "records/record.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/record_append.h"

const char kCliInUseDetail[] = "in use by another program: not tested";
const char kCliTwinsDetail[] = "cannot be told apart: test them one at a time";

int CliBaudSlot(uint32_t baud)
{
    switch (baud) {
    case 1000000:
        return 0;
    case 2000000:
        return 1;
    case 3000000:
        return 2;
    default:
        return -1;
    }
}

bool CliBaudFailed(const CliRecord &r, int slot)
{
    if (slot < 0 || slot >= CLI_BAUD_COUNT || !r.bauds[slot].tested)
        return false;
    const CliBaudFigures &b = r.bauds[slot];
    // Six patterns for "all" (the speed test's own count), else one.
    uint64_t runs = strcmp(r.pattern, "all") == 0 ? 6 : 1;
    uint64_t expected = r.size * runs;
    return b.mismatches > 0 || b.timeouts > 0 || b.rx != b.tx || (expected > 0 && b.tx < expected);
}

static const char *const kBaudSuffix[CLI_BAUD_COUNT] = {"1m", "2m", "3m"};
static const char *const kBaudFieldNames[CLI_BAUD_FIELDS] = {"tx", "rx", "mismatches", "timeouts", "throughput",
                                               "elapsed_ms"};

const char *CliBaudFieldName(int field)
{
    return kBaudFieldNames[field];
}

uint64_t CliBaudFieldValue(const CliBaudFigures &b, int field)
{
    const uint64_t values[6] = {b.tx, b.rx, b.mismatches, b.timeouts, b.throughput, b.elapsedMs};
    return values[field];
}

static uint64_t *BaudFieldOf(CliBaudFigures *b, int field)
{
    uint64_t *values[6] = {&b->tx, &b->rx, &b->mismatches, &b->timeouts, &b->throughput,
                           &b->elapsedMs};
    return values[field];
}

// ---- The record's columns ----

namespace {

struct ColumnDef {
    CliColumn column;
    CliColumnValue value;
};

#define VQ_TEXT_COLUMN(name, member, fromAdapter)                                           \
    {{name, CLI_COLUMN_TEXT, sizeof(CliRecord::member) - 1, fromAdapter},                   \
     {CLI_VALUE_TEXT, offsetof(CliRecord, member), 0, 0}}
#define VQ_NUMBER_COLUMN(name, kind, member) \
    {{name, CLI_COLUMN_NUMBER, 0, 0}, {kind, offsetof(CliRecord, member), 0, 0}}

// The fixed fields, in the CSV's order; every baud's figures follow.
const ColumnDef kFixedColumns[] = {
    VQ_TEXT_COLUMN("time", time, 0),
    VQ_TEXT_COLUMN("station", station, 0),
    VQ_TEXT_COLUMN("lot", lot, 0),
    VQ_TEXT_COLUMN("tool_version", toolVersion, 0),
    {{"port", CLI_COLUMN_TEXT, 10, 0}, {CLI_VALUE_PORT, offsetof(CliRecord, port), 0, 0}},
    VQ_TEXT_COLUMN("serial", serial, 1),
    VQ_TEXT_COLUMN("description", description, 1),
    VQ_TEXT_COLUMN("chip", chip, 0),
    VQ_TEXT_COLUMN("vid_pid", vidPid, 0),
    VQ_TEXT_COLUMN("test", test, 0),
    VQ_NUMBER_COLUMN("size", CLI_VALUE_OPTIONAL_U64, size),
    VQ_TEXT_COLUMN("pattern", pattern, 0),
    VQ_TEXT_COLUMN("verdict", verdict, 0),
    VQ_TEXT_COLUMN("config", config, 0),
    VQ_TEXT_COLUMN("eeprom_words", eepromWords, 0),
    VQ_NUMBER_COLUMN("original_maxpower", CLI_VALUE_OPTIONAL_I32, originalMaxPower),
    VQ_NUMBER_COLUMN("status", CLI_VALUE_U32, status),
    VQ_TEXT_COLUMN("detail", detail, 1),
    VQ_TEXT_COLUMN("log", log, 0),
    {{"signals", CLI_COLUMN_TEXT,
      CLI_SIGNAL_MAX * (CLI_SIGNAL_BYTES - 1) + (CLI_SIGNAL_MAX - 1) * 2, 0},
     {CLI_VALUE_SIGNALS, offsetof(CliRecord, signals), 0, 0}},
};

#undef VQ_TEXT_COLUMN
#undef VQ_NUMBER_COLUMN

// The fields after every baud's figures, in the CSV's order.
const ColumnDef kLaterColumns[] = {
    {{"clock_error_ppm", CLI_COLUMN_NUMBER, 0, 0},
     {CLI_VALUE_CLOCK, offsetof(CliRecord, clockErrorPpm), 0, 0}},
};

enum : int {
    FIXED_COLUMNS = sizeof kFixedColumns / sizeof kFixedColumns[0],
    LATER_COLUMNS = sizeof kLaterColumns / sizeof kLaterColumns[0],
    COLUMN_COUNT = FIXED_COLUMNS + CLI_BAUD_COUNT * 6 + LATER_COLUMNS,
};
static_assert(static_cast<int>(COLUMN_COUNT) <= static_cast<int>(CLI_COLUMN_ROOM), "the column list outgrew CLI_COLUMN_ROOM");

struct ColumnTable {
    ColumnDef defs[COLUMN_COUNT];
    char baudNames[CLI_BAUD_COUNT * 6][24];
};

ColumnTable BuildColumns()
{
    ColumnTable t = {};
    for (int i = 0; i < FIXED_COLUMNS; i++)
        t.defs[i] = kFixedColumns[i];
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        for (int f = 0; f < 6; f++) {
            int k = s * 6 + f;
            snprintf(t.baudNames[k], sizeof t.baudNames[k], "%s_%s", kBaudFieldNames[f],
                     kBaudSuffix[s]);
            ColumnDef &d = t.defs[FIXED_COLUMNS + k];
            d.column = {t.baudNames[k], CLI_COLUMN_NUMBER, 0, 0};
            d.value = {CLI_VALUE_BAUD, offsetof(CliRecord, bauds), s, f};
        }
    }
    for (int i = 0; i < LATER_COLUMNS; i++)
        t.defs[FIXED_COLUMNS + CLI_BAUD_COUNT * 6 + i] = kLaterColumns[i];
    return t;
}

const ColumnTable &Columns()
{
    static const ColumnTable table = BuildColumns();
    return table;
}

}  // namespace

int CliColumnCount()
{
    return COLUMN_COUNT;
}

const CliColumn &CliColumnAt(int column)
{
    return Columns().defs[column].column;
}

const CliColumnValue &CliColumnValueAt(int column)
{
    return Columns().defs[column].value;
}

const char *CliJsonKeyAt(int column)
{
    const CliColumnValue &v = CliColumnValueAt(column);
    if (v.kind != CLI_VALUE_BAUD)
        return CliColumnAt(column).name;
    return v.baudSlot == 0 && v.baudField == 0 ? "bauds" : nullptr;
}

static int64_t Signed(uint64_t value)
{
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

int CliColumnNumber(const CliRecord &r, int column, int64_t *value)
{
    const CliColumnValue &d = Columns().defs[column].value;
    const char *at = reinterpret_cast<const char *>(&r) + d.offset;
    switch (d.kind) {
    case CLI_VALUE_OPTIONAL_U64:
        *value = Signed(*reinterpret_cast<const uint64_t *>(at));
        return *value != 0;
    case CLI_VALUE_U32:
        *value = *reinterpret_cast<const uint32_t *>(at);
        return 1;
    case CLI_VALUE_OPTIONAL_I32: {
        int32_t v = *reinterpret_cast<const int32_t *>(at);
        *value = v >= 0 ? v : 0;
        return v >= 0;
    }
    case CLI_VALUE_BAUD:
        *value = Signed(CliBaudFieldValue(r.bauds[d.baudSlot], d.baudField));
        return r.bauds[d.baudSlot].tested != 0;
    case CLI_VALUE_CLOCK:
        *value = r.clockMeasured ? r.clockErrorPpm : 0;
        return r.clockMeasured != 0;
    default:
        *value = 0;
        return 0;
    }
}

void CliColumnText(const CliRecord &r, int column, char *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = '\0';
    const CliColumnValue &d = Columns().defs[column].value;
    const char *at = reinterpret_cast<const char *>(&r) + d.offset;
    int64_t value = 0;
    if (d.kind == CLI_VALUE_TEXT) {
        Append(buf, cap, at);
    } else if (d.kind == CLI_VALUE_SIGNALS) {
        JoinCliSignals(r, buf, cap);
    } else if (d.kind == CLI_VALUE_PORT) {
        AppendPort(buf, cap, r.port);
    } else if (CliColumnNumber(r, column, &value)) {
        if (value < 0)
            AppendChar(buf, cap, '-');
        AppendU64(buf, cap, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    }
}

// A decimal number of at most max, nothing else.
static int ParseDecimal(const char *text, uint64_t max, uint64_t *value)
{
    if (!*text)
        return 0;
    uint64_t v = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return 0;
        uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (v > (max - digit) / 10)
            return 0;
        v = v * 10 + digit;
    }
    *value = v;
    return 1;
}

int SetCliColumnText(CliRecord *r, int column, const char *text)
{
    const CliColumnValue &d = Columns().defs[column].value;
    char *at = reinterpret_cast<char *>(r) + d.offset;
    uint64_t value = 0;
    switch (d.kind) {
    case CLI_VALUE_TEXT:
        if (strlen(text) > CliColumnAt(column).maxBytes)
            return 0;
        memcpy(at, text, strlen(text) + 1);
        return 1;
    case CLI_VALUE_PORT:
        if ((text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) || !text[2] ||
            strlen(text) > 10 || strspn(text + 2, "0123456789abcdefABCDEF") != strlen(text + 2))
            return 0;
        r->port = static_cast<uint32_t>(strtoul(text + 2, nullptr, 16));
        return 1;
    case CLI_VALUE_OPTIONAL_U64:
        if (!*text) {
            *reinterpret_cast<uint64_t *>(at) = 0;
            return 1;
        }
        return ParseDecimal(text, UINT64_MAX, reinterpret_cast<uint64_t *>(at));
    case CLI_VALUE_U32:
        if (!ParseDecimal(text, 0xFFFFFFFFull, &value))
            return 0;
        *reinterpret_cast<uint32_t *>(at) = static_cast<uint32_t>(value);
        return 1;
    case CLI_VALUE_OPTIONAL_I32:
        if (!*text) {
            *reinterpret_cast<int32_t *>(at) = -1;
            return 1;
        }
        if (!ParseDecimal(text, 0x7FFFFFFFull, &value))
            return 0;
        *reinterpret_cast<int32_t *>(at) = static_cast<int32_t>(value);
        return 1;
    case CLI_VALUE_SIGNALS: {
        r->signalCount = 0;
        while (*text) {
            const char *end = strstr(text, "; ");
            size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
            if (n >= CLI_SIGNAL_BYTES || r->signalCount >= CLI_SIGNAL_MAX)
                return 0;
            memcpy(r->signals[r->signalCount], text, n);
            r->signals[r->signalCount][n] = '\0';
            if (n)
                r->signalCount++;
            text += n + (end ? 2 : 0);
        }
        return 1;
    }
    case CLI_VALUE_CLOCK:
        r->clockMeasured = 0;
        r->clockErrorPpm = 0;
        if (!*text)
            return 1;
        if (!ParseDecimal(text + (*text == '-'), 0x7FFFFFFFull, &value))
            return 0;
        r->clockMeasured = 1;
        r->clockErrorPpm = *text == '-' ? -static_cast<int32_t>(value) : static_cast<int32_t>(value);
        return 1;
    case CLI_VALUE_BAUD: {
        CliBaudFigures &b = r->bauds[d.baudSlot];
        if (!*text)
            return 1;  // absent: the baud stays untested unless another figure says otherwise
        if (!ParseDecimal(text, UINT64_MAX, BaudFieldOf(&b, d.baudField)))
            return 0;
        b.tested = 1;
        return 1;
    }
    }
    return 0;
}

size_t FormatCsvHeader(char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    for (int c = 0; c < COLUMN_COUNT; c++) {
        if (c)
            AppendChar(buf, cap, ',');
        Append(buf, cap, CliColumnAt(c).name);
    }
    return EndLine(buf, cap);
}

// One field of a header line from *p, unquoted (quotes doubled inside a quoted
// field), into field; *p is left after its comma, or at the line's end.
static void NextHeaderField(const char **p, const char *end, char *field, size_t cap)
{
    field[0] = '\0';
    const char *q = *p;
    int quoted = q < end && *q == '"';
    if (quoted)
        q++;
    for (; q < end; q++) {
        if (quoted && *q == '"') {
            if (q + 1 < end && q[1] == '"') {
                AppendChar(field, cap, '"');
                q++;
                continue;
            }
            quoted = 0;
            continue;
        }
        if (!quoted && (*q == ',' || *q == '\r' || *q == '\n'))
            break;
        AppendChar(field, cap, *q);
    }
    *p = q < end && *q == ',' ? q + 1 : q;
}

CsvHeaderMatch CompareCsvHeader(const char *fileStart, size_t length, char *why, size_t cap)
{
    if (cap)
        why[0] = '\0';
    const char *p = fileStart;
    const char *end = fileStart + length;
    if (length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    if (p == end)
        return CSV_HEADER_EMPTY;
    const char *lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
        lineEnd++;
    char header[2048];
    size_t headerLen = FormatCsvHeader(header, sizeof header);
    const char *h = header;
    const char *hEnd = header + headerLen - 2;  // without its CR LF
    int position = 1;
    for (;; position++) {
        int fileDone = p >= lineEnd;
        int oursDone = h >= hEnd;
        if (fileDone && oursDone)
            return CSV_HEADER_SAME;
        char theirs[160], ours[160];
        NextHeaderField(&p, lineEnd, theirs, sizeof theirs);
        NextHeaderField(&h, hEnd, ours, sizeof ours);
        if (fileDone || oursDone || strcmp(theirs, ours) != 0) {
            if (cap)
                snprintf(why, cap, "field %d is %s%s%s in the file, %s%s%s in this version", position,
                         fileDone ? "" : "\"", fileDone ? "missing" : theirs, fileDone ? "" : "\"",
                         oursDone ? "" : "\"", oursDone ? "absent" : ours, oursDone ? "" : "\"");
            return CSV_HEADER_DIFFERS;
        }
    }
}

void AddCliSignal(CliRecord *r, const char *text)
{
    if (!text[0] || r->signalCount < 0 || r->signalCount >= CLI_SIGNAL_MAX)
        return;
    for (int i = 0; i < r->signalCount; i++) {
        if (strncmp(r->signals[i], text, CLI_SIGNAL_BYTES - 1) == 0)
            return;
    }
    snprintf(r->signals[r->signalCount++], CLI_SIGNAL_BYTES, "%s", text);
}

void JoinCliSignals(const CliRecord &r, char *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = '\0';
    for (int i = 0; i < r.signalCount && i < CLI_SIGNAL_MAX; i++) {
        if (i)
            Append(buf, cap, "; ");
        Append(buf, cap, r.signals[i]);
    }
}

void SetCliVerdict(CliRecord *record, CliVerdict verdict)
{
    snprintf(record->verdict, sizeof record->verdict, "%s", CliVerdictText(verdict));
}
