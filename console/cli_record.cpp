// Formatting of the console companion's records. Bounded appends into
// caller-sized byte buffers: an over-long line is cut, never overflowed.
#include "console/cli_record.h"

#include <cstdio>
#include <cstring>

#include "core/config_verdict.h"

static void Append(char *buf, size_t cap, const char *text)
{
    if (cap == 0)
        return;
    size_t len = strlen(buf);
    while (*text && len + 1 < cap)
        buf[len++] = *text++;
    buf[len] = '\0';
}

static void AppendChar(char *buf, size_t cap, char c)
{
    char one[2] = {c, '\0'};
    Append(buf, cap, one);
}

static void AppendU64(char *buf, size_t cap, uint64_t value)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    Append(buf, cap, digits);
}

static void AppendPort(char *buf, size_t cap, uint32_t port)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", port);
    Append(buf, cap, text);
}

// Keeps room for the CR LF that ends every line, so a cut line still ends.
static size_t EndLine(char *buf, size_t cap)
{
    if (cap < 3) {
        if (cap)
            buf[0] = '\0';
        return 0;
    }
    size_t len = strlen(buf);
    if (len > cap - 3)
        len = cap - 3;
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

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

static const char *const kBaudSuffix[CLI_BAUD_COUNT] = {"1m", "2m", "3m"};
static const char *const kBaudFieldNames[6] = {"tx", "rx", "mismatches", "timeouts", "throughput",
                                               "elapsed_ms"};
static const char *const kFixedFieldNames[] = {
    "time",   "station", "tool_version", "port",    "serial", "description",
    "chip",   "vid_pid", "test",         "size",    "pattern", "verdict",
    "config", "original_maxpower",       "status",  "detail",  "log"};

static uint64_t BaudField(const CliBaudFigures &b, int field)
{
    const uint64_t values[6] = {b.tx, b.rx, b.mismatches, b.timeouts, b.throughput, b.elapsedMs};
    return values[field];
}

size_t FormatCsvHeader(char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    int first = 1;
    for (const char *name : kFixedFieldNames) {
        if (!first)
            AppendChar(buf, cap, ',');
        first = 0;
        Append(buf, cap, name);
    }
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        for (const char *name : kBaudFieldNames) {
            AppendChar(buf, cap, ',');
            Append(buf, cap, name);
            AppendChar(buf, cap, '_');
            Append(buf, cap, kBaudSuffix[s]);
        }
    }
    return EndLine(buf, cap);
}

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
    char port[16] = "";
    AppendPort(port, sizeof port, r.port);
    char size[24] = "";
    AppendU64(size, sizeof size, r.size);
    char power[24] = "";
    if (r.originalMaxPower >= 0)
        AppendU64(power, sizeof power, static_cast<uint64_t>(r.originalMaxPower));
    char status[24] = "";
    AppendU64(status, sizeof status, r.status);
    struct Field {
        const char *text;
        int fromAdapter;
    };
    const Field fields[] = {{r.time, 0},    {r.station, 0},     {r.toolVersion, 0}, {port, 0},
                            {r.serial, 1},  {r.description, 1}, {r.chip, 0},        {r.vidPid, 0},
                            {r.test, 0},    {size, 0},          {r.pattern, 0},     {r.verdict, 0},
                            {r.config, 0},  {power, 0},         {status, 0},        {r.detail, 1},
                            {r.log, 0}};
    int first = 1;
    for (const Field &f : fields) {
        if (!first)
            AppendChar(buf, cap, ',');
        first = 0;
        AppendCsvField(buf, cap, f.text, f.fromAdapter);
    }
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        for (int field = 0; field < 6; field++) {
            AppendChar(buf, cap, ',');
            if (r.bauds[s].tested)
                AppendU64(buf, cap, BaudField(r.bauds[s], field));
        }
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

size_t FormatJsonLine(const CliRecord &r, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    char port[16] = "";
    AppendPort(port, sizeof port, r.port);
    AppendChar(buf, cap, '{');
    const char *texts[][2] = {{"time", r.time},       {"station", r.station},
                              {"tool_version", r.toolVersion}, {"port", port},
                              {"serial", r.serial},   {"description", r.description},
                              {"chip", r.chip},       {"vid_pid", r.vidPid},
                              {"test", r.test}};
    int first = 1;
    for (const auto &kv : texts) {
        JsonKey(buf, cap, kv[0], first);
        first = 0;
        AppendJsonString(buf, cap, kv[1]);
    }
    JsonKey(buf, cap, "size", 0);
    AppendU64(buf, cap, r.size);
    JsonKey(buf, cap, "pattern", 0);
    AppendJsonString(buf, cap, r.pattern);
    JsonKey(buf, cap, "verdict", 0);
    AppendJsonString(buf, cap, r.verdict);
    JsonKey(buf, cap, "config", 0);
    AppendJsonString(buf, cap, r.config);
    JsonKey(buf, cap, "original_maxpower", 0);
    if (r.originalMaxPower >= 0)
        AppendU64(buf, cap, static_cast<uint64_t>(r.originalMaxPower));
    else
        Append(buf, cap, "null");
    JsonKey(buf, cap, "status", 0);
    AppendU64(buf, cap, r.status);
    JsonKey(buf, cap, "detail", 0);
    AppendJsonString(buf, cap, r.detail);
    JsonKey(buf, cap, "log", 0);
    AppendJsonString(buf, cap, r.log);
    JsonKey(buf, cap, "bauds", 0);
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
        for (int field = 0; field < 6; field++) {
            JsonKey(buf, cap, kBaudFieldNames[field], 0);
            AppendU64(buf, cap, BaudField(r.bauds[s], field));
        }
        AppendChar(buf, cap, '}');
    }
    Append(buf, cap, "]}");
    return EndLine(buf, cap);
}

// A column cut or padded to width, then two spaces.
static void AppendColumn(char *buf, size_t cap, const char *text, size_t width)
{
    size_t n = 0;
    for (; text[n] && n < width; n++)
        AppendChar(buf, cap, text[n] == '\r' || text[n] == '\n' ? ' ' : text[n]);
    for (; n < width + 2; n++)
        AppendChar(buf, cap, ' ');
}

size_t FormatTableHeader(char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    AppendColumn(buf, cap, "PORT", 8);
    AppendColumn(buf, cap, "SERIAL", 12);
    AppendColumn(buf, cap, "DESCRIPTION", 26);
    AppendColumn(buf, cap, "VERDICT", 12);
    AppendColumn(buf, cap, "CONFIG", 15);
    AppendColumn(buf, cap, "1M B/s", 8);
    AppendColumn(buf, cap, "2M B/s", 8);
    AppendColumn(buf, cap, "3M B/s", 8);
    Append(buf, cap, "FIRST FAILURE");
    return EndLine(buf, cap);
}

size_t FormatTableRow(const CliRecord &r, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    char port[16] = "";
    AppendPort(port, sizeof port, r.port);
    AppendColumn(buf, cap, port, 8);
    AppendColumn(buf, cap, r.serial, 12);
    AppendColumn(buf, cap, r.description, 26);
    AppendColumn(buf, cap, r.verdict, 12);
    AppendColumn(buf, cap, r.config[0] ? r.config : "-", 15);
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        char figure[24] = "-";
        if (r.bauds[s].tested) {
            figure[0] = '\0';
            AppendU64(figure, sizeof figure, r.bauds[s].throughput);
        }
        AppendColumn(buf, cap, figure, 8);
    }
    Append(buf, cap, r.detail[0] ? r.detail : "-");
    return EndLine(buf, cap);
}

// "<serial>_<port>" with every character a file name cannot hold replaced.
static void FileNameStem(const char *serial, uint32_t port, char *name, size_t cap)
{
    name[0] = '\0';
    Append(name, cap, serial[0] ? serial : "noserial");
    AppendChar(name, cap, '_');
    AppendPort(name, cap, port);
    for (char *p = name; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || strchr("<>:\"/\\|?*", c) || (c == '.' && p == name))
            *p = '_';
    }
}

void BuildLogFileName(const char *serial, uint32_t port, const char *isoTime, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    char name[160];
    FileNameStem(serial, port, name, sizeof name);
    AppendChar(name, sizeof name, '_');
    // 2026-12-16T20:31:05Z -> 20261216-203105
    for (const char *p = isoTime; *p && *p != 'Z'; p++) {
        if (*p >= '0' && *p <= '9')
            AppendChar(name, sizeof name, *p);
        else if (*p == 'T')
            AppendChar(name, sizeof name, '-');
    }
    Append(buf, cap, name);
    Append(buf, cap, ".log");
}

void BuildTraceFileName(const char *serial, uint32_t port, char *buf, size_t cap)
{
    if (cap)
        buf[0] = '\0';
    char name[160];
    FileNameStem(serial, port, name, sizeof name);
    Append(buf, cap, name);
    Append(buf, cap, ".vqtrace");
}

static int VerdictIs(const CliRecord &r, const char *text)
{
    return strcmp(r.verdict, text) == 0;
}

int CliExitCode(const CliRecord *records, int count, int userCancelled)
{
    if (count <= 0)
        return CLI_EXIT_NOTHING_TESTED;
    int fail = 0, suspect = 0;
    for (int i = 0; i < count; i++) {
        const CliRecord &r = records[i];
        if (VerdictIs(r, "RESTORE FAIL"))
            return CLI_EXIT_RESTORE_FAIL;
        if (VerdictIs(r, "FAIL") || VerdictIs(r, "ERROR"))
            fail = 1;
        else if (VerdictIs(r, "SUSPECT") || VerdictIs(r, "CHECK CONFIG"))
            suspect = 1;
        else if (!VerdictIs(r, "PASS") && !VerdictIs(r, "CONFIG PASS") && !VerdictIs(r, "CANCELLED"))
            fail = 1;  // an unknown verdict is never a pass
    }
    if (userCancelled)
        return CLI_EXIT_CANCELLED;
    if (fail)
        return CLI_EXIT_FAIL;
    if (suspect)
        return CLI_EXIT_SUSPECT;
    for (int i = 0; i < count; i++) {
        if (VerdictIs(records[i], "CANCELLED"))
            return CLI_EXIT_FAIL;  // cancelled without the user asking: not a pass
    }
    return CLI_EXIT_PASS;
}

int CliExitWithRecords(int code, int recordLost)
{
    if (recordLost && code != CLI_EXIT_RESTORE_FAIL)
        return CLI_EXIT_RECORD_LOST;
    return code;
}

void DescribeFailure(const TestStats &s, int autoMode, uint32_t configVerdict, const char *verdict,
                     char *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = '\0';
    if (strcmp(verdict, "PASS") == 0)
        return;
    // A first error whose two bytes are equal is a byte that never came back (or
    // one the driver claimed beyond what was asked): there was no received byte
    // to show, so it is not described as a mismatch of two values.
    unsigned long long missing = s.txBytes > s.rxBytes ? s.txBytes - s.rxBytes : 0;
    if (s.firstMismatchOffset >= 0 && s.expectedByte != s.actualByte) {
        snprintf(buf, cap, "first mismatch at offset %lld: sent 0x%02X, received 0x%02X",
                 static_cast<long long>(s.firstMismatchOffset), s.expectedByte, s.actualByte);
    } else if (s.timeouts > 0 && s.firstMismatchOffset >= 0) {
        snprintf(buf, cap, "read-back time-out at offset %lld: %llu byte(s) missing",
                 static_cast<long long>(s.firstMismatchOffset), missing);
    } else if (s.timeouts > 0) {
        snprintf(buf, cap, "read-back time-out: %llu byte(s) missing", missing);
    } else if (s.firstMismatchOffset >= 0) {
        snprintf(buf, cap, "first error at offset %lld: no byte received there",
                 static_cast<long long>(s.firstMismatchOffset));
    } else if (s.d2xxStatus != 0) {
        snprintf(buf, cap, "driver status %lu", static_cast<unsigned long>(s.d2xxStatus));
    } else if (autoMode && configVerdict != CONFIG_WRITABLE) {
        char label[32] = "";
        const wchar_t *wide = ConfigVerdictLabel(configVerdict);
        size_t i = 0;
        for (; wide[i] && i + 1 < sizeof label; i++)
            label[i] = static_cast<char>(wide[i]);  // the labels are plain ASCII
        label[i] = '\0';
        snprintf(buf, cap, "configuration %s", label);
    } else if (strcmp(verdict, "CANCELLED") == 0) {
        snprintf(buf, cap, "cancelled");
    } else if (s.txBytes == 0) {
        snprintf(buf, cap, "nothing was sent");
    }
}
