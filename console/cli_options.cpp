// Parsing of the console companion's command line, and quoting for the child's.
#include "console/cli_options.h"

#include <cwchar>

#include "common/wtext.h"
#include "speedtest/patterns.h"

const wchar_t kCliUsage[] =
    L"Usage:\r\n"
    L"  velquor-cli list [--json] [--driver-trace DIR]\r\n"
    L"  velquor-cli test [--auto | --config | --speed 1M|2M|3M] [--size 64K|256K|1M|4M]\r\n"
    L"                   [--pattern all|55|AA|00|FF|inc|random] [--serial S]... [--jobs N]\r\n"
    L"                   [--csv FILE] [--json FILE] [--log-dir DIR]\r\n"
    L"                   [--driver-trace DIR] [--db CONNECTION] [--lot NAME]\r\n"
    L"                   [--station NAME]\r\n"
    L"  velquor-cli sync --db CONNECTION\r\n"
    L"  velquor-cli history --serial S (--db CONNECTION | --from FILE.jsonl...) [--json]\r\n"
    L"  velquor-cli report (--from FILE.jsonl... | --db CONNECTION) [--lot L]\r\n"
    L"                     [--since DATE] --html FILE\r\n"
    L"  velquor-cli --help | --version\r\n"
    L"\r\n"
    L"test qualifies every attached FT232R adapter at once (or exactly the adapters whose\r\n"
    L"serial numbers are given, whatever their chip), each with TXD wired to RXD.\r\n"
    L"Defaults: --auto --size 256K --pattern all, every selected adapter at once.\r\n"
    L"--csv appends one row per adapter (a header first in a new file); --json appends\r\n"
    L"one JSON object per line; --log-dir keeps each adapter's full log.\r\n"
    L"--driver-trace records every call to the adapter driver into DIR (created if\r\n"
    L"missing): send that whole folder, zipped, when reporting a problem.\r\n"
    L"--lot names the incoming lot or order, --station the test station (default: the\r\n"
    L"computer's name); both go into every record.\r\n"
    L"\r\n"
    L"--db stores every record in a database the moment its adapter finishes, in the\r\n"
    L"table velquor_records (made when missing). CONNECTION is an ODBC connection\r\n"
    L"string, \"DSN=name\" or \"Driver={...};Server=...;...\"; its password (PWD= or\r\n"
    L"Password=) is never shown or written. A record the database does not take is\r\n"
    L"kept in a local spool (under %LOCALAPPDATA%\\Velquor\\spool) with one line on\r\n"
    L"standard error, and the exit code is unchanged. test --db sends what is spooled\r\n"
    L"first; sync sends it and removes what was stored (exit 0: nothing is left, 1:\r\n"
    L"records remain).\r\n"
    L"history lists every record of a serial, oldest first, from the database or\r\n"
    L"from JSON Lines files (exit 0: records shown, 1: none, 2: a source could not\r\n"
    L"be read); --json prints them as JSON Lines.\r\n"
    L"report writes one self-contained HTML page of the records in the --from files\r\n"
    L"(JSON Lines as --json writes them) or in the --db database's table (one or the\r\n"
    L"other): summary, charts, identity signals and every adapter that did not pass\r\n"
    L"with its detail and log. --since takes YYYY-MM-DD.\r\n"
    L"\r\n"
    L"Exit codes:\r\n"
    L"  0  every tested adapter PASS (or CONFIG PASS)\r\n"
    L"  1  a FAIL or ERROR anywhere, and no RESTORE FAIL\r\n"
    L"  2  no FAIL, but a SUSPECT or CHECK CONFIG\r\n"
    L"  3  RESTORE FAIL on any adapter: a person must check that adapter\r\n"
    L"  4  nothing was tested: no driver library, no adapter to test, or a --serial\r\n"
    L"     that is not attached\r\n"
    L"  5  cancelled by the user (Ctrl+C, Ctrl+Break, console closed)\r\n"
    L"  64 usage error: nothing was tested\r\n"
    L"  74 a record could not be written to a --csv or --json file (named on\r\n"
    L"     standard error)\r\n"
    L"3 outranks 74; 74 outranks every other code.\r\n";

struct NamedValue {
    const wchar_t *name;
    uint64_t value;
};

static const NamedValue kSizes[] = {
    {L"64K", 65536}, {L"256K", 262144}, {L"1M", 1048576}, {L"4M", 4194304}};
static const NamedValue kBauds[] = {{L"1M", 1000000}, {L"2M", 2000000}, {L"3M", 3000000}};
static const NamedValue kPatterns[] = {
    {L"all", PATTERN_ALL},          {L"55", PATTERN_55},  {L"AA", PATTERN_AA},
    {L"00", PATTERN_00},            {L"FF", PATTERN_FF},  {L"inc", PATTERN_INCREMENT},
    {L"random", PATTERN_PSEUDO_RANDOM}};

template <size_t N>
static int LookUp(const NamedValue (&table)[N], const wchar_t *text, uint64_t *value)
{
    for (const NamedValue &row : table) {
        if (wcscmp(row.name, text) == 0) {
            *value = row.value;
            return 1;
        }
    }
    return 0;
}

static void Fail(CliOptions *out, const wchar_t *what, const wchar_t *arg)
{
    out->command = CLI_USAGE_ERROR;
    out->error[0] = L'\0';
    TextAppend(out->error, 160, what);
    if (arg) {
        TextAppend(out->error, 160, L": ");
        TextAppend(out->error, 160, arg);
    }
}

static int CopyField(wchar_t *field, size_t cap, const wchar_t *value)
{
    if (wcslen(value) >= cap)
        return 0;
    wcscpy(field, value);
    return 1;
}

// A decimal or 0x-hexadecimal 32-bit number, nothing else.
static int ParseU32(const wchar_t *text, uint32_t *value)
{
    int base = 10;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text += 2;
    }
    if (!*text)
        return 0;
    uint64_t v = 0;
    for (; *text; text++) {
        int d;
        if (*text >= L'0' && *text <= L'9')
            d = *text - L'0';
        else if (base == 16 && *text >= L'a' && *text <= L'f')
            d = *text - L'a' + 10;
        else if (base == 16 && *text >= L'A' && *text <= L'F')
            d = *text - L'A' + 10;
        else
            return 0;
        v = v * base + d;
        if (v > 0xFFFFFFFFull)
            return 0;
    }
    *value = static_cast<uint32_t>(v);
    return 1;
}

// The bytes of text in UTF-8.
static size_t Utf8Bytes(const wchar_t *text)
{
    size_t n = 0;
    for (; *text; text++) {
        unsigned c = static_cast<unsigned>(*text);
        n += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c < 0xE000) ? 2 : 3;
    }
    return n;
}

// --lot and --station: a name that fits the record (at most 63 bytes of UTF-8),
// without control characters.
static int CopyName(wchar_t *field, const wchar_t *value)
{
    if (Utf8Bytes(value) >= CLI_NAME_UNITS || wcslen(value) >= CLI_NAME_UNITS)
        return 0;
    for (const wchar_t *p = value; *p; p++) {
        if (*p < 0x20 || *p == 0x7F)
            return 0;
    }
    wcscpy(field, value);
    return 1;
}

// A connection string is never quoted back: it may hold a password.
static int CopyConnection(CliOptions *out, const wchar_t *value)
{
    if (!value || value[0] == L'\0' || !CopyField(out->db, CLI_DB_UNITS, value)) {
        Fail(out, L"unusable --db (empty, or longer than 1023 characters)", nullptr);
        return 0;
    }
    return 1;
}

// sync --db C; history --serial S (--db C | --from FILE...) [--json].
static void ParseDbCommand(int argc, const wchar_t *const *argv, int history, CliOptions *out)
{
    out->command = history ? CLI_HISTORY : CLI_SYNC;
    for (int i = 2; i < argc; i++) {
        const wchar_t *opt = argv[i];
        const wchar_t *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (history && wcscmp(opt, L"--json") == 0) {
            out->json = 1;
            continue;
        }
        if (wcscmp(opt, L"--db") == 0) {
            if (out->db[0]) {
                Fail(out, L"give --db once", nullptr);
                return;
            }
            if (!CopyConnection(out, value))
                return;
            i++;
            continue;
        }
        if (history && wcscmp(opt, L"--serial") == 0) {
            if (out->historySerial[0] || !value || value[0] == L'\0' ||
                !CopyField(out->historySerial, CLI_SERIAL_UNITS, value)) {
                Fail(out, L"history takes one --serial", value);
                return;
            }
            i++;
            continue;
        }
        if (history && wcscmp(opt, L"--from") == 0) {
            // Every argument up to the next option is a file.
            int any = 0;
            while (i + 1 < argc && wcsncmp(argv[i + 1], L"--", 2) != 0) {
                if (out->fromCount >= CLI_MAX_FROM || argv[i + 1][0] == L'\0' ||
                    !CopyField(out->from[out->fromCount], CLI_PATH_UNITS, argv[i + 1])) {
                    Fail(out, L"unusable --from file (at most 16 files)", argv[i + 1]);
                    return;
                }
                out->fromCount++;
                any = 1;
                i++;
            }
            if (!any) {
                Fail(out, L"missing file for", opt);
                return;
            }
            continue;
        }
        Fail(out, history ? L"unknown option for history" : L"unknown option for sync", opt);
        return;
    }
    if (history && !out->historySerial[0])
        Fail(out, L"history needs --serial", nullptr);
    else if (history && (out->db[0] != L'\0') == (out->fromCount > 0))
        Fail(out, L"history reads either --db or --from", nullptr);
    else if (!history && !out->db[0])
        Fail(out, L"sync needs --db", nullptr);
}

static void Defaults(CliOptions *out)
{
    *out = CliOptions{};
    out->test = CLI_TEST_AUTO;
    out->size = 262144;
    out->pattern = PATTERN_ALL;
}

void ParseCliOptions(int argc, const wchar_t *const *argv, CliOptions *out)
{
    Defaults(out);
    if (argc < 2) {
        Fail(out, L"no command given", nullptr);
        return;
    }
    const wchar_t *command = argv[1];
    if (wcscmp(command, L"--help") == 0 || wcscmp(command, L"-h") == 0 ||
        wcscmp(command, L"/?") == 0) {
        out->command = argc == 2 ? CLI_HELP : CLI_USAGE_ERROR;
        if (argc != 2)
            Fail(out, L"--help takes nothing more", argv[2]);
        return;
    }
    if (wcscmp(command, L"--version") == 0) {
        out->command = argc == 2 ? CLI_VERSION : CLI_USAGE_ERROR;
        if (argc != 2)
            Fail(out, L"--version takes nothing more", argv[2]);
        return;
    }
    if (wcscmp(command, L"report") == 0) {
        out->command = ParseReportOptions(argc, argv, 2, &out->report, out->error, 160)
                           ? CLI_REPORT
                           : CLI_USAGE_ERROR;
        return;
    }
    int list = wcscmp(command, L"list") == 0;
    int test = wcscmp(command, L"test") == 0;
    int child = wcscmp(command, L"__child") == 0;
    if (wcscmp(command, L"sync") == 0 || wcscmp(command, L"history") == 0) {
        ParseDbCommand(argc, argv, command[0] == L'h', out);
        return;
    }
    if (!list && !test && !child) {
        Fail(out, L"unknown command", command);
        return;
    }
    out->command = list ? CLI_LIST : test ? CLI_TEST : CLI_CHILD;
    int kindGiven = 0;
    int locGiven = 0;
    for (int i = 2; i < argc; i++) {
        const wchar_t *opt = argv[i];
        const wchar_t *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (list) {
            if (wcscmp(opt, L"--json") == 0) {
                out->json = 1;
                continue;
            }
            if (wcscmp(opt, L"--driver-trace") == 0) {
                if (!value || value[0] == L'\0' || !CopyField(out->traceDir, CLI_PATH_UNITS, value)) {
                    Fail(out, L"unusable path for", opt);
                    return;
                }
                i++;
                continue;
            }
            Fail(out, L"unknown option for list", opt);
            return;
        }
        if (wcscmp(opt, L"--auto") == 0 || wcscmp(opt, L"--config") == 0) {
            if (kindGiven++) {
                Fail(out, L"give only one of --auto, --config and --speed", opt);
                return;
            }
            out->test = opt[2] == L'a' ? CLI_TEST_AUTO : CLI_TEST_CONFIG;
            continue;
        }
        // Every other option takes a value.
        int takesValue = wcscmp(opt, L"--speed") == 0 || wcscmp(opt, L"--size") == 0 ||
                         wcscmp(opt, L"--pattern") == 0 || wcscmp(opt, L"--serial") == 0 ||
                         wcscmp(opt, L"--jobs") == 0 || wcscmp(opt, L"--csv") == 0 ||
                         wcscmp(opt, L"--json") == 0 || wcscmp(opt, L"--log-dir") == 0 ||
                         wcscmp(opt, L"--driver-trace") == 0 ||
                         (test && wcscmp(opt, L"--db") == 0) ||
                         ((test || child) &&
                          (wcscmp(opt, L"--lot") == 0 || wcscmp(opt, L"--station") == 0)) ||
                         (child && (wcscmp(opt, L"--loc") == 0 || wcscmp(opt, L"--log") == 0 ||
                                    wcscmp(opt, L"--trace-command") == 0 ||
                                    wcscmp(opt, L"--twins") == 0 || wcscmp(opt, L"--index") == 0));
        if (!takesValue) {
            Fail(out, L"unknown option", opt);
            return;
        }
        if (!value) {
            Fail(out, L"missing value for", opt);
            return;
        }
        i++;
        uint64_t v = 0;
        if (wcscmp(opt, L"--speed") == 0) {
            if (kindGiven++) {
                Fail(out, L"give only one of --auto, --config and --speed", opt);
                return;
            }
            if (!LookUp(kBauds, value, &v)) {
                Fail(out, L"--speed takes 1M, 2M or 3M, not", value);
                return;
            }
            out->test = CLI_TEST_SPEED;
            out->baud = static_cast<uint32_t>(v);
        } else if (wcscmp(opt, L"--size") == 0) {
            if (!LookUp(kSizes, value, &v)) {
                Fail(out, L"--size takes 64K, 256K, 1M or 4M, not", value);
                return;
            }
            out->size = v;
        } else if (wcscmp(opt, L"--pattern") == 0) {
            if (!LookUp(kPatterns, value, &v)) {
                Fail(out, L"--pattern takes all, 55, AA, 00, FF, inc or random, not", value);
                return;
            }
            out->pattern = static_cast<int32_t>(v);
        } else if (wcscmp(opt, L"--serial") == 0) {
            wchar_t *field = child ? out->childSerial : out->serials[out->serialCount];
            if ((!child && out->serialCount >= CLI_MAX_SERIALS) ||
                !CopyField(field, CLI_SERIAL_UNITS, value) ||
                (!child && value[0] == L'\0')) {
                Fail(out, L"unusable --serial", value);
                return;
            }
            if (!child)
                out->serialCount++;
        } else if (wcscmp(opt, L"--jobs") == 0) {
            uint32_t jobs = 0;
            if (!ParseU32(value, &jobs) || jobs < 1 || jobs > 64 || value[0] == L'0') {
                Fail(out, L"--jobs takes a number from 1 to 64, not", value);
                return;
            }
            out->jobs = static_cast<int>(jobs);
        } else if (wcscmp(opt, L"--loc") == 0) {
            if (!ParseU32(value, &out->childLoc)) {
                Fail(out, L"bad --loc", value);
                return;
            }
            locGiven = 1;
        } else if (wcscmp(opt, L"--db") == 0) {
            if (out->db[0]) {
                Fail(out, L"give --db once", nullptr);
                return;
            }
            if (!CopyConnection(out, value))
                return;
        } else if (wcscmp(opt, L"--lot") == 0 || wcscmp(opt, L"--station") == 0) {
            if (!CopyName(opt[2] == L'l' ? out->lot : out->station, value) ||
                (opt[2] == L's' && value[0] == L'\0')) {
                Fail(out, opt[2] == L'l' ? L"unusable --lot (at most 63 bytes, no control "
                                           L"characters)"
                                         : L"unusable --station (1 to 63 bytes, no control "
                                           L"characters)",
                     value);
                return;
            }
        } else if (wcscmp(opt, L"--twins") == 0) {
            if (!ParseTwinLayout(value, &out->childTwins)) {
                Fail(out, L"bad --twins", value);
                return;
            }
            out->childTwinsGiven = 1;
        } else if (wcscmp(opt, L"--index") == 0) {
            if (!ParseU32(value, &out->childIndex)) {
                Fail(out, L"bad --index", value);
                return;
            }
        } else if (wcscmp(opt, L"--trace-command") == 0) {
            if (!CopyField(out->traceCommand, CLI_TRACE_COMMAND_UNITS, value)) {
                Fail(out, L"unusable --trace-command", nullptr);
                return;
            }
        } else {
            wchar_t *field = wcscmp(opt, L"--csv") == 0    ? out->csvPath
                             : wcscmp(opt, L"--json") == 0 ? out->jsonPath
                             : wcscmp(opt, L"--log") == 0  ? out->childLog
                             : wcscmp(opt, L"--driver-trace") == 0 ? out->traceDir
                                                           : out->logDir;
            if (value[0] == L'\0' || !CopyField(field, CLI_PATH_UNITS, value)) {
                Fail(out, L"unusable path for", opt);
                return;
            }
        }
    }
    if (child && !locGiven)
        Fail(out, L"the child needs --loc", nullptr);
}

const wchar_t *CliTestName(const CliOptions &options)
{
    switch (options.test) {
    case CLI_TEST_CONFIG:
        return L"config";
    case CLI_TEST_SPEED:
        return options.baud == 1000000 ? L"1M" : options.baud == 2000000 ? L"2M" : L"3M";
    default:
        return L"auto";
    }
}

const wchar_t *CliPatternName(int32_t pattern)
{
    for (const NamedValue &row : kPatterns) {
        if (static_cast<int32_t>(row.value) == pattern)
            return row.name;
    }
    return L"all";
}

const wchar_t *CliSizeName(uint64_t size)
{
    for (const NamedValue &row : kSizes) {
        if (row.value == size)
            return row.name;
    }
    return L"4M";
}

void FormatTraceCommand(const CliOptions &o, wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = L'\0';
    if (o.command == CLI_LIST) {
        TextAppend(buf, cap, L"list");
        return;
    }
    TextAppend(buf, cap, L"test ");
    if (o.test == CLI_TEST_CONFIG) {
        TextAppend(buf, cap, L"--config");
    } else {
        TextAppend(buf, cap, o.test == CLI_TEST_SPEED ? L"--speed " : L"--auto");
        if (o.test == CLI_TEST_SPEED)
            TextAppend(buf, cap, CliTestName(o));
        TextAppend(buf, cap, L" --size ");
        TextAppend(buf, cap, CliSizeName(o.size));
        TextAppend(buf, cap, L" --pattern ");
        TextAppend(buf, cap, CliPatternName(o.pattern));
    }
    for (int s = 0; s < o.serialCount; s++) {
        TextAppend(buf, cap, L" --serial ");
        TextAppend(buf, cap, o.serials[s]);
    }
    if (o.jobs > 0) {
        TextAppend(buf, cap, L" --jobs ");
        TextAppendU64(buf, cap, static_cast<uint64_t>(o.jobs));
    }
}

int FormatTwinLayout(const TwinLayout &layout, wchar_t *buf, size_t cap)
{
    if (cap == 0 || layout.count > TWIN_MAX || layout.listed < 0)
        return 0;
    buf[0] = L'\0';
    TextAppendU64(buf, cap, static_cast<uint64_t>(layout.listed));
    TextAppend(buf, cap, L":");
    for (int i = 0; i < layout.count; i++) {
        if (i)
            TextAppend(buf, cap, L",");
        TextAppendU64(buf, cap, layout.driverIndex[i]);
    }
    return wcslen(buf) + 1 < cap;  // a full buffer may have cut the text
}

int ParseTwinLayout(const wchar_t *text, TwinLayout *out)
{
    *out = TwinLayout{};
    const wchar_t *colon = wcschr(text, L':');
    if (!colon || colon == text || colon - text > 10)
        return 0;
    wchar_t number[12] = L"";
    wcsncpy(number, text, static_cast<size_t>(colon - text));
    uint32_t listed = 0;
    if (!ParseU32(number, &listed) || listed > 0x7FFFFFFFu)
        return 0;
    out->listed = static_cast<int32_t>(listed);
    const wchar_t *p = colon + 1;
    while (*p) {
        const wchar_t *end = wcschr(p, L',');
        size_t len = end ? static_cast<size_t>(end - p) : wcslen(p);
        if (len == 0 || len > 10 || out->count >= TWIN_MAX)
            return 0;
        wcsncpy(number, p, len);
        number[len] = L'\0';
        uint32_t index = 0;
        if (!ParseU32(number, &index))
            return 0;
        out->driverIndex[out->count++] = index;
        p += len;
        if (*p == L',' && !*++p)
            return 0;  // a trailing comma
    }
    return out->count > 0;
}

// One unit into line at *pos, keeping room for the terminator.
static int PutUnit(wchar_t *line, size_t cap, size_t *pos, wchar_t c)
{
    if (*pos + 1 >= cap)
        return 0;
    line[(*pos)++] = c;
    return 1;
}

int AppendQuotedArg(wchar_t *line, size_t cap, const wchar_t *arg)
{
    size_t start = wcslen(line);
    size_t pos = start;
    int ok = 1;
    if (pos > 0)
        ok = PutUnit(line, cap, &pos, L' ');
    ok = ok && PutUnit(line, cap, &pos, L'"');
    size_t backslashes = 0;
    for (const wchar_t *p = arg; ok && *p; p++) {
        if (*p == L'\\') {
            backslashes++;
            ok = PutUnit(line, cap, &pos, L'\\');
            continue;
        }
        if (*p == L'"') {
            // The backslashes before a quote are doubled, then the quote escaped.
            for (size_t k = 0; ok && k < backslashes + 1; k++)
                ok = PutUnit(line, cap, &pos, L'\\');
        }
        backslashes = 0;
        ok = ok && PutUnit(line, cap, &pos, *p);
    }
    // Backslashes before the closing quote are doubled too.
    for (size_t k = 0; ok && k < backslashes; k++)
        ok = PutUnit(line, cap, &pos, L'\\');
    ok = ok && PutUnit(line, cap, &pos, L'"');
    if (!ok) {
        line[start] = L'\0';
        return 0;
    }
    line[pos] = L'\0';
    return 1;
}
