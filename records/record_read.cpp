// A small JSON reader for one record line: a cursor over the bytes, a function
// per kind of value, and a table from key to field. Every failure stops the
// parse with its reason; nothing here allocates.
#include "records/record_read.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/hex.h"

namespace {

enum : int { MAX_DEPTH = 32 };

struct Cursor {
    const char *p;
    const char *end;
    char *why;
    size_t whyCap;
    int failed;
};

}  // namespace

static int Refuse(Cursor *c, const char *reason, const char *key)
{
    if (!c->failed && c->whyCap) {
        if (key)
            snprintf(c->why, c->whyCap, "%s (\"%s\")", reason, key);
        else
            snprintf(c->why, c->whyCap, "%s", reason);
    }
    c->failed = 1;
    return 0;
}

static void SkipSpace(Cursor *c)
{
    while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\r' || *c->p == '\n'))
        c->p++;
}

// The next byte after white space, or 0 at the end.
static char Peek(Cursor *c)
{
    SkipSpace(c);
    return c->p < c->end ? *c->p : '\0';
}

// The next byte after white space, taken; 0 at the end (nothing taken).
static char Take(Cursor *c)
{
    char next = Peek(c);
    if (next)
        c->p++;
    return next;
}

static int Expect(Cursor *c, char want, const char *reason)
{
    if (Peek(c) != want)
        return Refuse(c, reason, nullptr);
    c->p++;
    return 1;
}

static int ReadHex4(Cursor *c, uint32_t *value)
{
    if (c->end - c->p < 4)
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = HexDigitValue(c->p[i]);
        if (d < 0)
            return 0;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    c->p += 4;
    *value = v;
    return 1;
}

// Appends one byte to dst (when there is one). A text longer than cap - 1 is
// refused, or, when cut is given, cut there with *cut set.
static int Put(Cursor *c, char *dst, size_t cap, size_t *len, char byte, const char *key, int *cut)
{
    if (!dst)
        return 1;
    if (*len + 1 >= cap) {
        if (cut) {
            *cut = 1;
            return 1;
        }
        return Refuse(c, "text too long for its field", key);
    }
    dst[(*len)++] = byte;
    dst[*len] = '\0';
    return 1;
}

static int PutCodePoint(Cursor *c, char *dst, size_t cap, size_t *len, uint32_t cp,
                        const char *key, int *cut)
{
    char bytes[4];
    int n;
    if (cp < 0x80) {
        bytes[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    for (int i = 0; i < n; i++) {
        if (!Put(c, dst, cap, len, bytes[i], key, cut))
            return 0;
    }
    return 1;
}

static const char kEscapes[] = "\"\\/bfnrt";
static const char kEscaped[] = "\"\\/\b\f\n\r\t";

// A JSON string into dst (cap bytes with its terminator), or skipped when dst is
// null; cut as Put says. A NUL character cannot be held by the record's texts
// and is refused.
static int ReadString(Cursor *c, char *dst, size_t cap, const char *key, int *cut = nullptr)
{
    if (!Expect(c, '"', "a text was expected"))
        return 0;
    size_t len = 0;
    if (dst && cap)
        dst[0] = '\0';
    while (c->p < c->end) {
        unsigned char ch = static_cast<unsigned char>(*c->p++);
        if (ch == '"')
            return 1;
        if (ch < 0x20)
            return Refuse(c, "a control character inside a text", key);
        if (ch != '\\') {
            if (!Put(c, dst, cap, &len, static_cast<char>(ch), key, cut))
                return 0;
            continue;
        }
        if (c->p >= c->end)
            break;
        char esc = *c->p++;
        const char *simple = esc != '\0' ? strchr(kEscapes, esc) : nullptr;
        if (simple) {
            if (!Put(c, dst, cap, &len, kEscaped[simple - kEscapes], key, cut))
                return 0;
            continue;
        }
        uint32_t cp = 0;
        if (esc != 'u' || !ReadHex4(c, &cp))
            return Refuse(c, "a bad escape inside a text", key);
        if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u')
                return Refuse(c, "a lone surrogate inside a text", key);
            c->p += 2;
            if (!ReadHex4(c, &low) || low < 0xDC00 || low >= 0xE000)
                return Refuse(c, "a lone surrogate inside a text", key);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            return Refuse(c, "a lone surrogate inside a text", key);
        }
        if (cp == 0)
            return Refuse(c, "a NUL character inside a text", key);
        if (!PutCodePoint(c, dst, cap, &len, cp, key, cut))
            return 0;
    }
    return Refuse(c, "a text without its closing quote", key);
}

// A whole non-negative number without fraction or exponent, at most max.
static int ReadUnsigned(Cursor *c, uint64_t max, uint64_t *value, const char *key)
{
    SkipSpace(c);
    const char *start = c->p;
    uint64_t v = 0;
    while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
        uint64_t d = static_cast<uint64_t>(*c->p - '0');
        if (v > (max - d) / 10)
            return Refuse(c, "a number out of range", key);
        v = v * 10 + d;
        c->p++;
    }
    if (c->p == start || (c->p - start > 1 && *start == '0'))
        return Refuse(c, "a whole number was expected", key);
    if (c->p < c->end && (*c->p == '.' || *c->p == 'e' || *c->p == 'E'))
        return Refuse(c, "a whole number was expected", key);
    *value = v;
    return 1;
}

static int ReadLiteral(Cursor *c, const char *word)
{
    size_t n = strlen(word);
    if (static_cast<size_t>(c->end - c->p) < n || memcmp(c->p, word, n) != 0)
        return Refuse(c, "an unreadable value", nullptr);
    c->p += n;
    return 1;
}

// Any JSON number, for keys this reader does not know.
static int SkipNumber(Cursor *c)
{
    const char *start = c->p;
    if (c->p < c->end && *c->p == '-')
        c->p++;
    const char *digits = c->p;
    while (c->p < c->end && ((*c->p >= '0' && *c->p <= '9') || strchr(".eE+-", *c->p)))
        c->p++;
    if (c->p == digits || c->p == start)
        return Refuse(c, "an unreadable value", nullptr);
    return 1;
}

static int SkipValue(Cursor *c, int depth);

static int SkipMembers(Cursor *c, char close, int depth)
{
    c->p++;
    if (Peek(c) == close) {
        c->p++;
        return 1;
    }
    for (;;) {
        if (close == '}') {
            if (!ReadString(c, nullptr, 0, nullptr) || !Expect(c, ':', "a colon was expected"))
                return 0;
        }
        if (!SkipValue(c, depth + 1))
            return 0;
        char next = Take(c);
        if (next == close)
            return 1;
        if (next != ',')
            return Refuse(c, "a comma was expected", nullptr);
    }
}

static int SkipValue(Cursor *c, int depth)
{
    if (depth > MAX_DEPTH)
        return Refuse(c, "values nested too deep", nullptr);
    switch (Peek(c)) {
    case '"':
        return ReadString(c, nullptr, 0, nullptr);
    case '{':
        return SkipMembers(c, '}', depth);
    case '[':
        return SkipMembers(c, ']', depth);
    case 't':
        return ReadLiteral(c, "true");
    case 'f':
        return ReadLiteral(c, "false");
    case 'n':
        return ReadLiteral(c, "null");
    default:
        return SkipNumber(c);
    }
}

// "0x1011": the location id as FormatJsonLine writes it.
static int ReadPort(Cursor *c, uint32_t *port)
{
    char text[16];
    if (!ReadString(c, text, sizeof text, "port"))
        return 0;
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || !text[2] || strlen(text) > 10)
        return Refuse(c, "a port was expected as 0x and hexadecimal digits", "port");
    uint32_t v = 0;
    for (const char *p = text + 2; *p; p++) {
        int d = HexDigitValue(*p);
        if (d < 0)
            return Refuse(c, "a port was expected as 0x and hexadecimal digits", "port");
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *port = v;
    return 1;
}

static const char *const kBaudKeys[6] = {"tx", "rx", "mismatches", "timeouts", "throughput",
                                         "elapsed_ms"};

static uint64_t *BaudFigure(CliBaudFigures *b, int field)
{
    uint64_t *figures[6] = {&b->tx, &b->rx, &b->mismatches, &b->timeouts, &b->throughput,
                            &b->elapsedMs};
    return figures[field];
}

// One object of "bauds": its baud names the slot, which must not be filled yet.
static int ReadBaud(Cursor *c, CliRecord *out, int depth)
{
    if (!Expect(c, '{', "a baud's figures were expected as an object"))
        return 0;
    CliBaudFigures figures = {};
    uint64_t baud = 0;
    int baudGiven = 0;
    if (Peek(c) == '}') {
        c->p++;
        return Refuse(c, "a baud's figures without their baud", "bauds");
    }
    for (;;) {
        char key[32];
        int cut = 0;
        if (!ReadString(c, key, sizeof key, "bauds", &cut))
            return 0;
        if (cut)
            key[0] = '\0';  // longer than any of ours: an unknown key
        if (!Expect(c, ':', "a colon was expected"))
            return 0;
        int known = 0;
        if (strcmp(key, "baud") == 0) {
            if (!ReadUnsigned(c, 0xFFFFFFFFull, &baud, "baud"))
                return 0;
            baudGiven = known = 1;
        }
        for (int f = 0; f < 6 && !known; f++) {
            if (strcmp(key, kBaudKeys[f]) == 0) {
                if (!ReadUnsigned(c, UINT64_MAX, BaudFigure(&figures, f), kBaudKeys[f]))
                    return 0;
                known = 1;
            }
        }
        if (!known && !SkipValue(c, depth + 1))
            return 0;
        char next = Take(c);
        if (next == '}')
            break;
        if (next != ',')
            return Refuse(c, "a comma was expected", nullptr);
    }
    int slot = baudGiven ? CliBaudSlot(static_cast<uint32_t>(baud)) : -1;
    if (slot < 0)
        return Refuse(c, "a baud that is not 1000000, 2000000 or 3000000", "bauds");
    if (out->bauds[slot].tested)
        return Refuse(c, "the same baud twice", "bauds");
    figures.tested = 1;
    out->bauds[slot] = figures;
    return 1;
}

static int ReadBauds(Cursor *c, CliRecord *out, int depth)
{
    if (!Expect(c, '[', "the bauds were expected as an array"))
        return 0;
    if (Peek(c) == ']') {
        c->p++;
        return 1;
    }
    for (;;) {
        if (!ReadBaud(c, out, depth + 1))
            return 0;
        char next = Take(c);
        if (next == ']')
            return 1;
        if (next != ',')
            return Refuse(c, "a comma was expected", "bauds");
    }
}

// "signals": a list of texts, at most as many as a record holds.
static int ReadSignals(Cursor *c, CliRecord *out)
{
    if (!Expect(c, '[', "the signals were expected as an array"))
        return 0;
    if (Peek(c) == ']') {
        c->p++;
        return 1;
    }
    for (;;) {
        if (out->signalCount >= CLI_SIGNAL_MAX)
            return Refuse(c, "more signals than a record holds", "signals");
        if (!ReadString(c, out->signals[out->signalCount], CLI_SIGNAL_BYTES, "signals"))
            return 0;
        out->signalCount++;
        char next = Take(c);
        if (next == ']')
            return 1;
        if (next != ',')
            return Refuse(c, "a comma was expected", "signals");
    }
}

namespace {

// The keys a record's JSON line may hold: its id, then the columns as
// FormatJsonLine writes them (the bauds' columns as the one key of their array).
struct KeyField {
    const char *key;
    CliColumnValue value;
    size_t size;  // of a text field, with its terminator
    int required;
};

struct KeyTable {
    KeyField keys[1 + CLI_COLUMN_ROOM];
    int count;
};

// Without these a line is no record.
const char *const kRequiredKeys[] = {"time", "port", "serial", "test", "verdict"};

KeyTable BuildKeys()
{
    KeyTable t = {};
    t.keys[t.count++] = {"record_id", {CLI_VALUE_TEXT, offsetof(CliRecord, recordId), 0, 0},
                         sizeof(CliRecord::recordId), 0};
    const int columns = CliColumnCount();
    for (int c = 0; c < columns; c++) {
        const char *key = CliJsonKeyAt(c);
        if (!key)
            continue;
        KeyField &k = t.keys[t.count++];
        k.key = key;
        k.value = CliColumnValueAt(c);
        k.size = CliColumnAt(c).maxBytes + 1;
        for (const char *required : kRequiredKeys)
            k.required |= strcmp(k.key, required) == 0;
    }
    return t;
}

const KeyTable &Keys()
{
    static const KeyTable table = BuildKeys();
    return table;
}

}  // namespace

static int ReadField(Cursor *c, const KeyField &f, CliRecord *out, int depth)
{
    char *at = reinterpret_cast<char *>(out) + f.value.offset;
    uint64_t v = 0;
    switch (f.value.kind) {
    case CLI_VALUE_TEXT:
        return ReadString(c, at, f.size, f.key);
    case CLI_VALUE_PORT:
        return ReadPort(c, reinterpret_cast<uint32_t *>(at));
    case CLI_VALUE_OPTIONAL_U64:
        // A configuration test's record has no size: null.
        if (Peek(c) == 'n') {
            *reinterpret_cast<uint64_t *>(at) = 0;
            return ReadLiteral(c, "null");
        }
        return ReadUnsigned(c, UINT64_MAX, reinterpret_cast<uint64_t *>(at), f.key);
    case CLI_VALUE_U32:
        if (!ReadUnsigned(c, 0xFFFFFFFFull, &v, f.key))
            return 0;
        *reinterpret_cast<uint32_t *>(at) = static_cast<uint32_t>(v);
        return 1;
    case CLI_VALUE_OPTIONAL_I32:
        if (Peek(c) == 'n') {
            *reinterpret_cast<int32_t *>(at) = -1;
            return ReadLiteral(c, "null");
        }
        if (!ReadUnsigned(c, 0x7FFFFFFFull, &v, f.key))
            return 0;
        *reinterpret_cast<int32_t *>(at) = static_cast<int32_t>(v);
        return 1;
    case CLI_VALUE_BAUD:
        return ReadBauds(c, out, depth);
    case CLI_VALUE_SIGNALS:
        return ReadSignals(c, out);
    case CLI_VALUE_CLOCK: {
        // Absent or null: not measured (a single speed, a failed baud, a record
        // written before the figure existed).
        out->clockMeasured = 0;
        out->clockErrorPpm = 0;
        SkipSpace(c);
        if (Peek(c) == 'n')
            return ReadLiteral(c, "null");
        int negative = Peek(c) == '-';
        if (negative)
            c->p++;
        if (!ReadUnsigned(c, 0x7FFFFFFFull, &v, f.key))
            return 0;
        out->clockMeasured = 1;
        out->clockErrorPpm = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
        return 1;
    }
    }
    return 0;
}

int ParseRecordJsonLine(const char *line, size_t length, CliRecord *out, char *why, size_t whyCap)
{
    Cursor c = {line, line + length, why, whyCap, 0};
    if (whyCap)
        why[0] = '\0';
    *out = CliRecord{};
    out->originalMaxPower = -1;
    if (!line)
        return Refuse(&c, "no line", nullptr);
    if (memchr(line, '\0', length))
        return Refuse(&c, "a NUL byte in the line", nullptr);
    if (!Expect(&c, '{', "the line is not a JSON object"))
        return 0;
    const KeyTable &keys = Keys();
    int seen[1 + CLI_COLUMN_ROOM] = {};
    if (Peek(&c) == '}') {
        c.p++;
    } else {
        for (;;) {
            char key[48];
            int cut = 0;
            if (!ReadString(&c, key, sizeof key, nullptr, &cut))
                return 0;
            if (cut)
                key[0] = '\0';  // longer than any of ours: an unknown key
            if (!Expect(&c, ':', "a colon was expected"))
                return 0;
            int index = -1;
            for (int k = 0; k < keys.count; k++) {
                if (strcmp(key, keys.keys[k].key) == 0)
                    index = k;
            }
            if (index < 0) {
                if (!SkipValue(&c, 1))
                    return 0;
            } else {
                if (seen[index])
                    return Refuse(&c, "the same key twice", keys.keys[index].key);
                seen[index] = 1;
                if (!ReadField(&c, keys.keys[index], out, 1))
                    return 0;
            }
            char next = Take(&c);
            if (next == '}')
                break;
            if (next != ',')
                return Refuse(&c, "a comma was expected", nullptr);
        }
    }
    SkipSpace(&c);
    if (c.p != c.end)
        return Refuse(&c, "something follows the record on its line", nullptr);
    for (int k = 0; k < keys.count; k++) {
        if (keys.keys[k].required && !seen[k])
            return Refuse(&c, "a required key is missing", keys.keys[k].key);
    }
    return 1;
}
