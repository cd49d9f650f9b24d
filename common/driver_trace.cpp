// Building and reading driver-trace lines. See docs/driver-trace.md for the
// format; this file is its only implementation, shared by the recorder in the
// program and the replay in the virtual adapter library.
#include "common/driver_trace.h"

#include <cstring>

#include "common/hex.h"

const char kTraceMagicLine[] = "vqtrace 1";

const char *const kTraceEntryNames[TRACE_ENTRY_COUNT] = {
#define VQ_TRACE_ENTRY_NAME(name, params, required) #name,
    VQ_D2XX_ENTRY_POINTS(VQ_TRACE_ENTRY_NAME)
#undef VQ_TRACE_ENTRY_NAME
};

uint64_t TraceHash(const void *bytes, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// ---- Building ----

TraceLine TraceLineOn(char *buf, size_t cap)
{
    TraceLine t = {buf, cap, 0, false};
    if (buf && cap)
        buf[0] = '\0';
    return t;
}

// Appends n bytes whole, or nothing (and marks the line overflowed).
static void Put(TraceLine *t, const char *text, size_t n)
{
    if (t->overflow || !t->buf || t->cap == 0 || n >= t->cap - t->len) {
        t->overflow = true;
        return;
    }
    memcpy(t->buf + t->len, text, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

static void PutText(TraceLine *t, const char *text)
{
    Put(t, text, strlen(text));
}

static void PutDecimal(TraceLine *t, uint64_t value)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
        value /= 10;
        n++;
    } while (value != 0);
    Put(t, digits + sizeof digits - n, n);
}

static const char kHexDigits[] = "0123456789abcdef";

static void PutHex(TraceLine *t, uint64_t value, int digits)
{
    char text[20];
    int n = 0;
    while ((value >> (4 * n)) != 0 && n < 16)
        n++;
    if (n < digits)
        n = digits > 16 ? 16 : digits;
    if (n == 0)
        n = 1;
    for (int i = 0; i < n; i++)
        text[i] = kHexDigits[(value >> (4 * (n - 1 - i))) & 0xF];
    Put(t, "0x", 2);
    Put(t, text, static_cast<size_t>(n));
}

static void PutKey(TraceLine *t, const char *key)
{
    Put(t, " ", 1);
    PutText(t, key);
    Put(t, "=", 1);
}

void TraceBegin(TraceLine *t, uint64_t startMicros, uint64_t durationMicros, int entry)
{
    PutDecimal(t, startMicros);
    Put(t, " ", 1);
    PutDecimal(t, durationMicros);
    Put(t, " ", 1);
    PutText(t, entry >= 0 && entry < TRACE_ENTRY_COUNT ? kTraceEntryNames[entry] : "?");
}

void TraceAddU(TraceLine *t, const char *key, uint64_t value)
{
    PutKey(t, key);
    PutDecimal(t, value);
}

void TraceAddHex(TraceLine *t, const char *key, uint64_t value, int digits)
{
    PutKey(t, key);
    PutHex(t, value, digits);
}

void TraceAddText(TraceLine *t, const char *key, const char *text, size_t maxBytes)
{
    PutKey(t, key);
    Put(t, "\"", 1);
    for (size_t i = 0; text && i < maxBytes && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7E && c != '\\' && c != '"') {
            char one = static_cast<char>(c);
            Put(t, &one, 1);
        } else {
            char esc[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            Put(t, esc, 4);
        }
    }
    Put(t, "\"", 1);
}

void TraceAddBytes(TraceLine *t, const char *key, const void *bytes, size_t n)
{
    PutKey(t, key);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (t->overflow || n * 2 >= t->cap - t->len) {
        t->overflow = true;
        return;
    }
    for (size_t i = 0; i < n; i++) {
        t->buf[t->len++] = kHexDigits[p[i] >> 4];
        t->buf[t->len++] = kHexDigits[p[i] & 0xF];
    }
    t->buf[t->len] = '\0';
}

void TraceAddStatus(TraceLine *t, FT_STATUS status)
{
    Put(t, " -> ", 4);
    PutDecimal(t, status);
}

void TraceAddRecord(TraceLine *t, const FT_PROGRAM_DATA &r)
{
    TraceAddHex(t, "Signature1", r.Signature1, 8);
    TraceAddHex(t, "Signature2", r.Signature2, 8);
    TraceAddU(t, "Version", r.Version);
    TraceAddHex(t, "VendorId", r.VendorId, 4);
    TraceAddHex(t, "ProductId", r.ProductId, 4);
    TraceAddText(t, "Manufacturer", r.Manufacturer, TRACE_RECORD_STRING_BYTES);
    TraceAddText(t, "ManufacturerId", r.ManufacturerId, TRACE_RECORD_STRING_BYTES);
    TraceAddText(t, "Description", r.Description, TRACE_RECORD_STRING_BYTES);
    TraceAddText(t, "SerialNumber", r.SerialNumber, TRACE_RECORD_STRING_BYTES);
#define VQ_TRACE_PUT_FIELD(name)                                                      \
    if (strcmp(#name, "VendorId") != 0 && strcmp(#name, "ProductId") != 0)             \
        TraceAddU(t, #name, r.name);
    VQ_PROGRAM_DATA_FIELDS(VQ_TRACE_PUT_FIELD)
#undef VQ_TRACE_PUT_FIELD
}

void TraceAddRepeat(TraceLine *t, uint64_t count)
{
    Put(t, " *", 2);
    PutDecimal(t, count);
}

void TraceEnd(TraceLine *t)
{
    Put(t, "\n", 1);
}

// ---- Reading ----

static bool IsKeyChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool TraceNumber(const char *p, size_t n, uint64_t *value)
{
    if (n == 0)
        return false;
    uint64_t v = 0;
    if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (n - 2 > 16)
            return false;
        for (size_t i = 2; i < n; i++) {
            int d = HexDigitValue(p[i]);
            if (d < 0)
                return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            uint64_t d = static_cast<uint64_t>(p[i] - '0');
            if (v > (UINT64_MAX - d) / 10)
                return false;
            v = v * 10 + d;
        }
    }
    *value = v;
    return true;
}

// The next space-separated token from [*pos, len): a quoted value runs to its
// closing quote (escapes skipped), so a space inside quotes stays in it. False
// when no token is left; a quote left open sets *unclosed.
static bool NextToken(const char *line, size_t len, size_t *pos, const char **tok, size_t *tokLen,
                      bool *unclosed)
{
    size_t i = *pos;
    while (i < len && line[i] == ' ')
        i++;
    if (i >= len)
        return false;
    size_t start = i;
    bool quoted = false;
    while (i < len) {
        char c = line[i];
        if (quoted) {
            if (c == '\\')
                i++;  // the escape's next character is never the closing quote
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ' ') {
            break;
        }
        i++;
    }
    if (i > len)
        i = len;
    *tok = line + start;
    *tokLen = i - start;
    *pos = i;
    if (quoted)
        *unclosed = true;
    return true;
}

static const char *ParseField(const char *tok, size_t n, TraceField *field)
{
    size_t eq = 0;
    while (eq < n && IsKeyChar(tok[eq]))
        eq++;
    if (eq == 0 || eq >= n || tok[eq] != '=')
        return "a field is not key=value";
    field->key = tok;
    field->keyLen = eq;
    field->value = tok + eq + 1;
    field->valueLen = n - eq - 1;
    return nullptr;
}

const char *ParseTraceCall(const char *line, size_t len, ParsedTraceCall *out)
{
    if (!line || !out)
        return "no line";
    if (len > TRACE_MAX_LINE_BYTES)
        return "the line is too long";
    for (size_t i = 0; i < len; i++) {
        if (line[i] == '\0' || line[i] == '\n' || line[i] == '\r' || line[i] == '\t')
            return "the line holds a control character";
    }
    out->repeat = 1;
    out->argCount = 0;
    out->outCount = 0;
    size_t pos = 0;
    const char *tok = nullptr;
    size_t n = 0;
    bool unclosed = false;
    if (!NextToken(line, len, &pos, &tok, &n, &unclosed) || !TraceNumber(tok, n, &out->startMicros))
        return "no start time";
    if (!NextToken(line, len, &pos, &tok, &n, &unclosed) || !TraceNumber(tok, n, &out->durationMicros))
        return "no duration";
    if (!NextToken(line, len, &pos, &tok, &n, &unclosed))
        return "no entry point";
    out->entry = -1;
    for (int e = 0; e < TRACE_ENTRY_COUNT; e++) {
        if (strlen(kTraceEntryNames[e]) == n && memcmp(kTraceEntryNames[e], tok, n) == 0)
            out->entry = e;
    }
    if (out->entry < 0)
        return "unknown entry point";
    bool haveStatus = false;
    for (;;) {
        if (!NextToken(line, len, &pos, &tok, &n, &unclosed))
            break;
        if (!haveStatus) {
            if (n == 2 && tok[0] == '-' && tok[1] == '>') {
                uint64_t status = 0;
                if (!NextToken(line, len, &pos, &tok, &n, &unclosed) || !TraceNumber(tok, n, &status) ||
                    status > 0xFFFFFFFFu)
                    return "no status after ->";
                out->status = static_cast<FT_STATUS>(status);
                haveStatus = true;
                continue;
            }
            if (out->argCount >= static_cast<int>(TRACE_MAX_FIELDS))
                return "too many fields";
            const char *why = ParseField(tok, n, &out->args[out->argCount]);
            if (why)
                return why;
            out->argCount++;
            continue;
        }
        if (tok[0] == '*') {
            if (!TraceNumber(tok + 1, n - 1, &out->repeat) || out->repeat == 0)
                return "a bad repeat count";
            if (NextToken(line, len, &pos, &tok, &n, &unclosed))
                return "text after the repeat count";
            break;
        }
        if (out->outCount >= static_cast<int>(TRACE_MAX_FIELDS))
            return "too many fields";
        const char *why = ParseField(tok, n, &out->outs[out->outCount]);
        if (why)
            return why;
        out->outCount++;
    }
    if (unclosed)
        return "an unclosed quote";
    if (!haveStatus)
        return "no -> status";
    return nullptr;
}

const TraceField *FindTraceField(const TraceField *fields, int count, const char *key)
{
    size_t keyLen = strlen(key);
    for (int i = 0; i < count; i++) {
        if (fields[i].keyLen == keyLen && memcmp(fields[i].key, key, keyLen) == 0)
            return &fields[i];
    }
    return nullptr;
}

bool TraceFieldNumber(const TraceField *fields, int count, const char *key, uint64_t *value)
{
    const TraceField *f = FindTraceField(fields, count, key);
    return f && TraceNumber(f->value, f->valueLen, value);
}

bool TraceFieldText(const TraceField *fields, int count, const char *key, char *dst, size_t cap,
                    size_t *len)
{
    const TraceField *f = FindTraceField(fields, count, key);
    if (!f || f->valueLen < 2 || f->value[0] != '"' || f->value[f->valueLen - 1] != '"')
        return false;
    size_t out = 0;
    for (size_t i = 1; i + 1 < f->valueLen; i++) {
        char c = f->value[i];
        if (c == '"')
            return false;
        if (c == '\\') {
            if (i + 4 >= f->valueLen || f->value[i + 1] != 'x')
                return false;
            int hi = HexDigitValue(f->value[i + 2]), lo = HexDigitValue(f->value[i + 3]);
            if (hi < 0 || lo < 0)
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 3;
        }
        if (out >= cap)
            return false;
        dst[out++] = c;
    }
    if (out < cap)
        dst[out] = '\0';
    *len = out;
    return true;
}

bool TraceFieldBytes(const TraceField *fields, int count, const char *key, uint8_t *dst, size_t cap,
                     size_t *len)
{
    const TraceField *f = FindTraceField(fields, count, key);
    if (!f || f->valueLen % 2 != 0 || f->valueLen / 2 > cap)
        return false;
    for (size_t i = 0; i < f->valueLen / 2; i++) {
        int hi = HexDigitValue(f->value[2 * i]), lo = HexDigitValue(f->value[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        dst[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    *len = f->valueLen / 2;
    return true;
}

template <typename T>
static bool TakeNumber(const TraceField *fields, int count, const char *key, T *field)
{
    uint64_t v = 0;
    if (!TraceFieldNumber(fields, count, key, &v) || v > static_cast<T>(~static_cast<T>(0)))
        return false;
    *field = static_cast<T>(v);
    return true;
}

static bool TakeText(const TraceField *fields, int count, const char *key, char *dst)
{
    size_t len = 0;
    return dst && TraceFieldText(fields, count, key, dst, TRACE_RECORD_STRING_BYTES, &len);
}

bool TraceFieldsToRecord(const TraceField *fields, int count, FT_PROGRAM_DATA *r)
{
    bool ok = TakeNumber(fields, count, "Signature1", &r->Signature1) &&
              TakeNumber(fields, count, "Signature2", &r->Signature2) &&
              TakeNumber(fields, count, "Version", &r->Version) &&
              TakeText(fields, count, "Manufacturer", r->Manufacturer) &&
              TakeText(fields, count, "ManufacturerId", r->ManufacturerId) &&
              TakeText(fields, count, "Description", r->Description) &&
              TakeText(fields, count, "SerialNumber", r->SerialNumber);
#define VQ_TRACE_TAKE_FIELD(name) ok = ok && TakeNumber(fields, count, #name, &r->name);
    VQ_PROGRAM_DATA_FIELDS(VQ_TRACE_TAKE_FIELD)
#undef VQ_TRACE_TAKE_FIELD
    return ok;
}

bool TraceFieldsEqual(const TraceField *a, int countA, const TraceField *b, int countB)
{
    if (countA != countB)
        return false;
    for (int i = 0; i < countA; i++) {
        if (a[i].keyLen != b[i].keyLen || a[i].valueLen != b[i].valueLen ||
            memcmp(a[i].key, b[i].key, a[i].keyLen) != 0 ||
            memcmp(a[i].value, b[i].value, a[i].valueLen) != 0)
            return false;
    }
    return true;
}
