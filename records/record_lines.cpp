// The console companion's record as lines of its files: a record's CSV row and
// JSON line, built from the column list (records/record.cpp). Bounded appends into caller-sized
// byte buffers: an over-long line is cut, never overflowed.
#include "records/record.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "records/record_append.h"

void AppendCsvField(char *buf, size_t cap, const char *text, int fromAdapter)
{
    size_t n = strlen(text);
    int quote = n > 0 && (text[0] == ' ' || text[n - 1] == ' ');
    for (const char *p = text; *p; p++) {
        if (*p == ',' || *p == '"' || *p == '\r' || *p == '\n')
            quote = 1;
    }
    int formula = fromAdapter && n > 0 &&
                  (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                   text[0] == '\t' || text[0] == '\r');
    if (quote)
        AppendChar(buf, cap, '"');
    if (formula)
        AppendChar(buf, cap, '\'');
    for (const char *p = text; *p; p++) {
        if (*p == '"')
            AppendChar(buf, cap, '"');
        AppendChar(buf, cap, *p);
    }
    if (quote)
        AppendChar(buf, cap, '"');
}

size_t FormatCsvRow(const CliRecord &r, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    char text[1024];
    const int count = CliColumnCount();
    for (int c = 0; c < count; c++) {
        if (c)
            AppendChar(buf, cap, ',');
        CliColumnText(r, c, text, sizeof text);
        AppendCsvField(buf, cap, text, CliColumnAt(c).fromAdapter);
    }
    return EndLine(buf, cap);
}

void AppendJsonString(char *buf, size_t cap, const char *text)
{
    AppendChar(buf, cap, '"');
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p == '"' || *p == '\\') {
            AppendChar(buf, cap, '\\');
            AppendChar(buf, cap, static_cast<char>(*p));
        } else if (*p < 0x20 || *p == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            Append(buf, cap, esc);
        } else {
            AppendChar(buf, cap, static_cast<char>(*p));
        }
    }
    AppendChar(buf, cap, '"');
}

static void JsonKey(char *buf, size_t cap, const char *key, int first)
{
    if (!first)
        AppendChar(buf, cap, ',');
    AppendJsonString(buf, cap, key);
    AppendChar(buf, cap, ':');
}

// The bauds tested, each as an object of its figures, as one array.
static void AppendJsonBauds(char *buf, size_t cap, const CliRecord &r)
{
    AppendChar(buf, cap, '[');
    int firstBaud = 1;
    static const uint32_t kBauds[CLI_BAUD_COUNT] = {1000000, 2000000, 3000000};
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        if (!r.bauds[s].tested)
            continue;
        if (!firstBaud)
            AppendChar(buf, cap, ',');
        firstBaud = 0;
        AppendChar(buf, cap, '{');
        JsonKey(buf, cap, "baud", 1);
        AppendU64(buf, cap, kBauds[s]);
        for (int field = 0; field < CLI_BAUD_FIELDS; field++) {
            JsonKey(buf, cap, CliBaudFieldName(field), 0);
            AppendU64(buf, cap, CliBaudFieldValue(r.bauds[s], field));
        }
        AppendChar(buf, cap, '}');
    }
    AppendChar(buf, cap, ']');
}

// One column's value as JSON: texts as strings, numbers as numbers, an absent
// number as null.
static void AppendJsonValue(char *buf, size_t cap, const CliRecord &r, const CliColumnValue &v)
{
    const char *at = reinterpret_cast<const char *>(&r) + v.offset;
    switch (v.kind) {
    case CLI_VALUE_TEXT:
        AppendJsonString(buf, cap, at);
        return;
    case CLI_VALUE_PORT: {
        char port[16] = "";
        AppendPort(port, sizeof port, r.port);
        AppendJsonString(buf, cap, port);
        return;
    }
    case CLI_VALUE_OPTIONAL_U64: {
        uint64_t value = *reinterpret_cast<const uint64_t *>(at);
        if (value > 0)
            AppendU64(buf, cap, value);
        else
            Append(buf, cap, "null");
        return;
    }
    case CLI_VALUE_U32:
        AppendU64(buf, cap, *reinterpret_cast<const uint32_t *>(at));
        return;
    case CLI_VALUE_OPTIONAL_I32: {
        int32_t value = *reinterpret_cast<const int32_t *>(at);
        if (value >= 0)
            AppendU64(buf, cap, static_cast<uint64_t>(value));
        else
            Append(buf, cap, "null");
        return;
    }
    case CLI_VALUE_SIGNALS:
        AppendChar(buf, cap, '[');
        for (int i = 0; i < r.signalCount && i < CLI_SIGNAL_MAX; i++) {
            if (i)
                AppendChar(buf, cap, ',');
            AppendJsonString(buf, cap, r.signals[i]);
        }
        AppendChar(buf, cap, ']');
        return;
    case CLI_VALUE_BAUD:
        AppendJsonBauds(buf, cap, r);
        return;
    case CLI_VALUE_CLOCK:
        if (r.clockMeasured) {
            char ppm[16];
            snprintf(ppm, sizeof ppm, "%ld", static_cast<long>(r.clockErrorPpm));
            Append(buf, cap, ppm);
        } else {
            Append(buf, cap, "null");
        }
        return;
    }
}

size_t FormatJsonLine(const CliRecord &r, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    AppendChar(buf, cap, '{');
    if (r.recordId[0]) {
        JsonKey(buf, cap, "record_id", 1);
        AppendJsonString(buf, cap, r.recordId);
        AppendChar(buf, cap, ',');
    }
    // The columns in their order, the bauds' as one array where the first stands.
    const int count = CliColumnCount();
    for (int c = 0; c < count; c++) {
        const char *key = CliJsonKeyAt(c);
        if (!key)
            continue;
        JsonKey(buf, cap, key, c == 0);
        AppendJsonValue(buf, cap, r, CliColumnValueAt(c));
    }
    AppendChar(buf, cap, '}');
    return EndLine(buf, cap);
}
