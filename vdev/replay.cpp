// Replay of recorded driver traces. Every recording given is a candidate: at
// each call the candidates whose next recorded call matches the program's stay,
// and the first one left answers. So a process that does not know which
// recording is its own (the parent that only lists, each child that opens its
// own adapter) ends up following it. See docs/driver-trace.md for the format and
// vdev/README.md for the rules.
//
// Memory: a recording is kept as its text plus a small record per call line
// (where it is, its entry point, times, status and the numbers polls need); a
// line is parsed again when it answers, into one of three scratch calls.
#include "vdev/replay.h"

#include "common/driver_trace.h"
#include "vdev/vdev_internal.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

// The library numbers its entry points from the same list as the trace format.
static_assert(static_cast<int>(TRACE_ENTRY_COUNT) == static_cast<int>(VDEV_ENTRY_COUNT), "one list of entry points");

namespace {

// Handles are handed out per recorded id, as the library's own are: 0x100 + id.
const uintptr_t HANDLE_BASE = 0x100;
const uint64_t MAX_HANDLE_ID = 65535;
// FT_GetDeviceInfoDetail's handle of an open adapter: the recording only says
// whether it was null, so a non-null value that is no handle of ours.
const uintptr_t DETAIL_OPEN_HANDLE = 0xFFFF0000u;
// Bytes written and not yet read back, per handle (as the recorder keeps them).
const size_t ECHO_QUEUE_CAP = 1u << 20;
// Far beyond any real driver call; keeps a damaged time from holding a call for ever.
const double MAX_WAIT_US = 60e6;
// The longest a poll is held for a recorded answer that is about to come: the
// speed worker never waits longer than this between two polls (Sleep(1) at most).
const double POLL_HOLD_US = 2000.0;
const size_t MAX_FILE_BYTES = 512u << 20;
const size_t SHOWN_LINE_BYTES = 200;

typedef LONG(NTAPI *PFN_NtDelayExecution)(BOOLEAN alertable, PLARGE_INTEGER interval);

struct ReplayLine {
    size_t offset;  // in the file's text
    uint32_t length;
    uint32_t lineNo;  // in the file, from 1
    int entry;
    FT_STATUS status;
    uint64_t start;
    uint64_t duration;
    uint64_t repeat;
    uint64_t h;   // the handle id the call names, 0 for none
    uint64_t rx;  // FT_GetQueueStatus: the queue it reported (0 on a failure)
};

struct ReplayFile {
    std::string name;
    std::string text;
    std::vector<ReplayLine> lines;
    uint32_t fileLines = 0;
};

// One recording as followed by this process.
struct Candidate {
    size_t file = 0;
    size_t line = 0;   // the next call line
    uint64_t used = 0;  // answers already given from it (a folded poll line)
    bool alive = true;
    // The program's last call was a poll: its handle and the answer it got.
    bool afterPoll = false;
    uint64_t pollH = 0;
    FT_STATUS pollStatus = 0;
    uint64_t pollRx = 0;
    // The start of the latest FT_Write (or of the first call) in the recording
    // and in this replay: recorded times count from there.
    bool anchored = false;
    uint64_t recAnchor = 0;
    double repAnchor = 0;
};

// What one candidate answers a call with: a line, or the previous poll's answer again.
struct Pick {
    const ReplayLine *line;
    bool again;
};

struct Replay {
    CRITICAL_SECTION lock;
    std::vector<ReplayFile> files;
    std::vector<Candidate> candidates;
    std::vector<Pick> picks;  // by candidate, for the call being answered
    bool refused = false;
    bool instant = false;
    double speed = 1.0;
    uint64_t calls = 0;
    std::vector<bool> handedOut;             // by handle id
    std::vector<std::deque<uint8_t>> echo;   // by handle id
    ParsedTraceCall *mine = nullptr;  // the program's call, in the recording's terms
    ParsedTraceCall *recA = nullptr;  // the answering line
    ParsedTraceCall *recB = nullptr;  // another candidate's line
    char strings[4][TRACE_RECORD_STRING_BYTES];
    std::vector<char> built;
    PFN_NtDelayExecution delay = nullptr;
    LARGE_INTEGER freq;
    LARGE_INTEGER origin;
};

Replay *g_replay = nullptr;
// How late a native delay wakes up here (µs): waits end in a short spin that long.
std::atomic<double> g_overshootUs(1000.0);

double NowUs()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_replay->origin.QuadPart) * 1e6 /
           static_cast<double>(g_replay->freq.QuadPart);
}

// Waits until `due` on NowUs's clock with a fine grain: a native delay wakes a
// little early, a spin does the rest. Sleep(1) would overshoot by up to a
// millisecond, a large part of a 4096-byte chunk at 3 Mbaud (13.7 ms).
void WaitUntilUs(double due)
{
    for (;;) {
        double left = due - NowUs();
        if (left <= 0)
            return;
        double margin = g_overshootUs.load() + 200.0;
        if (left > margin + 100.0) {
            double ask = left - margin;
            double before = NowUs();
            if (g_replay->delay) {
                LARGE_INTEGER interval;
                interval.QuadPart = -static_cast<LONGLONG>(ask * 10.0);
                g_replay->delay(FALSE, &interval);
            } else {
                Sleep(static_cast<DWORD>(ask / 1000.0));
            }
            double late = NowUs() - before - ask;
            double est = g_overshootUs.load();
            est = late > est ? late : est * 0.99 + (late > 0 ? late : 0) * 0.01;
            g_overshootUs.store(est < 100.0 ? 100.0 : est > 20000.0 ? 20000.0 : est);
        } else {
            SwitchToThread();
        }
    }
}

std::string Printf(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

bool KeyIs(const TraceField &f, const char *key)
{
    return f.keyLen == std::strlen(key) && std::memcmp(f.key, key, f.keyLen) == 0;
}

bool Number(const TraceField *fields, int count, const char *key, uint64_t max, uint64_t *out)
{
    uint64_t v = 0;
    if (!TraceFieldNumber(fields, count, key, &v) || v > max)
        return false;
    if (out)
        *out = v;
    return true;
}

// Same keys in the same order; numbers compared by value (a recorder may write
// one in decimal that we write in hexadecimal), anything else as text.
bool SameArgs(const TraceField *a, int countA, const TraceField *b, int countB)
{
    if (countA != countB)
        return false;
    for (int i = 0; i < countA; i++) {
        if (a[i].keyLen != b[i].keyLen || std::memcmp(a[i].key, b[i].key, a[i].keyLen) != 0)
            return false;
        uint64_t x = 0, y = 0;
        if (TraceNumber(a[i].value, a[i].valueLen, &x) && TraceNumber(b[i].value, b[i].valueLen, &y)) {
            if (x != y)
                return false;
        } else if (a[i].valueLen != b[i].valueLen || std::memcmp(a[i].value, b[i].value, a[i].valueLen) != 0) {
            return false;
        }
    }
    return true;
}

// ---- loading ----

// The arguments of each entry point, in recorded order (FT_EE_Program's record
// follows its h).
const char *const kArgKeys[TRACE_ENTRY_COUNT][4] = {
    {},                                 // FT_CreateDeviceInfoList
    {"index"},                          // FT_GetDeviceInfoDetail
    {"index"},                          // FT_Open
    {"h"},                              // FT_Close
    {"h", "baud"},                      // FT_SetBaudRate
    {"h", "bits", "stop", "parity"},    // FT_SetDataCharacteristics
    {"h", "flow", "xon", "xoff"},       // FT_SetFlowControl
    {"h", "read", "write"},             // FT_SetTimeouts
    {"h", "in", "out"},                 // FT_SetUSBParameters
    {"h", "ms"},                        // FT_SetLatencyTimer
    {"h", "mask"},                      // FT_Purge
    {"h", "n", "hash"},                 // FT_Write
    {"h", "n"},                         // FT_Read
    {"h"},                              // FT_GetQueueStatus
    {"h"},                              // FT_SetRts
    {"h"},                              // FT_ClrRts
    {"h"},                              // FT_EE_Read
    {"h"},                              // FT_EE_Program
};

int ArgKeyCount(int entry)
{
    int n = 0;
    while (n < 4 && kArgKeys[entry][n])
        n++;
    return n;
}

bool RecordFields(const TraceField *fields, int count)
{
    FT_PROGRAM_DATA r = {};
    r.Manufacturer = g_replay->strings[0];
    r.ManufacturerId = g_replay->strings[1];
    r.Description = g_replay->strings[2];
    r.SerialNumber = g_replay->strings[3];
    return TraceFieldsToRecord(fields, count, &r);
}

// What is wrong with a parsed call line for its entry point; empty when nothing.
std::string CheckCall(const ParsedTraceCall &c)
{
    const char *name = kTraceEntryNames[c.entry];
    int keys = ArgKeyCount(c.entry);
    bool program = c.entry == TRACE_FT_EE_Program;
    if (program ? c.argCount < 1 : c.argCount != keys)
        return Printf("%s takes %d argument%s", name, keys, keys == 1 ? "" : "s");
    for (int i = 0; i < keys; i++) {
        uint64_t v = 0;
        if (!KeyIs(c.args[i], kArgKeys[c.entry][i]) || !TraceNumber(c.args[i].value, c.args[i].valueLen, &v))
            return Printf("%s argument %d is not %s=<number>", name, i + 1, kArgKeys[c.entry][i]);
        bool wide = c.entry == TRACE_FT_Write && i == 2;  // the hash
        if (i == 0 && kArgKeys[c.entry][0][0] == 'h' ? v > MAX_HANDLE_ID : !wide && v > 0xFFFFFFFFu)
            return Printf("%s %s= out of range", name, kArgKeys[c.entry][i]);
    }
    if (program && !RecordFields(c.args + 1, c.argCount - 1))
        return "FT_EE_Program without a complete record";
    if (c.repeat != 1 && c.entry != TRACE_FT_GetQueueStatus)
        return Printf("%s is never folded (*%llu)", name, static_cast<unsigned long long>(c.repeat));
    if (c.status != FT_OK)
        return std::string();  // a failed call hands nothing back
    const TraceField *o = c.outs;
    int n = c.outCount;
    const uint64_t u32 = 0xFFFFFFFFu;
    switch (c.entry) {
    case TRACE_FT_CreateDeviceInfoList:
        return Number(o, n, "count", u32, nullptr) ? std::string() : "FT_CreateDeviceInfoList without count=";
    case TRACE_FT_GetDeviceInfoDetail: {
        char text[TRACE_DESCRIPTION_BYTES];
        size_t len = 0;
        uint64_t handle = 0;
        if (!Number(o, n, "flags", u32, nullptr) || !Number(o, n, "type", u32, nullptr) ||
            !Number(o, n, "id", u32, nullptr) || !Number(o, n, "loc", u32, nullptr) ||
            !Number(o, n, "handle", 1, &handle))
            return "FT_GetDeviceInfoDetail without flags= type= id= loc= handle=0|1";
        if (!TraceFieldText(o, n, "serial", text, TRACE_SERIAL_BYTES, &len) ||
            !TraceFieldText(o, n, "desc", text, TRACE_DESCRIPTION_BYTES, &len))
            return "FT_GetDeviceInfoDetail without serial= (32 bytes at most) and desc= (96)";
        return std::string();
    }
    case TRACE_FT_Open:
        return Number(o, n, "h", MAX_HANDLE_ID, nullptr) ? std::string() : "FT_Open without h=";
    case TRACE_FT_Write:
        return Number(o, n, "written", u32, nullptr) ? std::string() : "FT_Write without written=";
    case TRACE_FT_Read: {
        uint64_t asked = 0;
        TraceFieldNumber(c.args, c.argCount, "n", &asked);
        const TraceField *echo = FindTraceField(o, n, "echo");
        const TraceField *data = FindTraceField(o, n, "data");
        if (!Number(o, n, "got", u32, nullptr) || (echo != nullptr) == (data != nullptr))
            return "FT_Read without got= and one of echo= or data=";
        uint64_t hash = 0;
        if (echo && !TraceNumber(echo->value, echo->valueLen, &hash))
            return "FT_Read echo= is not a hash";
        if (data) {
            if (data->valueLen % 2 != 0 || data->valueLen / 2 > asked)
                return "FT_Read data= is not whole bytes, at most n";
            for (size_t i = 0; i < data->valueLen; i++) {
                char ch = data->value[i];
                if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
                    return "FT_Read data= is not hexadecimal";
            }
        }
        return std::string();
    }
    case TRACE_FT_GetQueueStatus:
        return Number(o, n, "rx", u32, nullptr) ? std::string() : "FT_GetQueueStatus without rx=";
    case TRACE_FT_EE_Read:
        return RecordFields(o, n) ? std::string() : "FT_EE_Read without a complete record";
    default:
        return std::string();
    }
}

bool ReadFileBytes(const std::wstring &path, std::string *out, std::string *why)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = Printf("cannot be opened (error %lu)", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(h, &size) != FALSE;
    if (!ok || size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > MAX_FILE_BYTES) {
        CloseHandle(h);
        *why = ok ? "is larger than 512 MiB" : "cannot be sized";
        return false;
    }
    out->assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t have = 0;
    while (have < out->size()) {
        DWORD got = 0;
        DWORD ask = static_cast<DWORD>(out->size() - have > (1u << 24) ? (1u << 24) : out->size() - have);
        if (!ReadFile(h, &(*out)[have], ask, &got, nullptr) || got == 0)
            break;
        have += got;
    }
    CloseHandle(h);
    out->resize(have);
    return true;
}

// Splits and checks one file. Returns an empty text, or "line <n>: <reason>".
std::string LoadFile(const std::wstring &path, ReplayFile *f)
{
    std::string why;
    if (!ReadFileBytes(path, &f->text, &why))
        return ": " + why;
    const std::string &t = f->text;
    size_t at = 0;
    uint32_t lineNo = 0;
    bool calls = false;
    while (at < t.size()) {
        lineNo++;
        const char *nl = static_cast<const char *>(std::memchr(t.data() + at, '\n', t.size() - at));
        if (!nl)
            return Printf("line %u: the last line has no line end (a damaged file)", lineNo);
        size_t end = static_cast<size_t>(nl - t.data());
        size_t len = end - at;
        if (len > 0 && t[end - 1] == '\r')
            len--;
        const char *line = t.data() + at;
        size_t next = end + 1;
        if (len > TRACE_MAX_LINE_BYTES)
            return Printf("line %u: longer than %u bytes", lineNo, static_cast<unsigned>(TRACE_MAX_LINE_BYTES));
        for (size_t i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c == 0)
                return Printf("line %u: a NUL byte at column %u", lineNo, static_cast<unsigned>(i + 1));
            // Texts of a call line are escaped, so only a header value or a
            // comment may hold bytes beyond ASCII.
            bool callLine = lineNo > 1 && line[0] >= '0' && line[0] <= '9';
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && callLine))
                return Printf("line %u: byte 0x%02x at column %u is not text", lineNo, c, static_cast<unsigned>(i + 1));
        }
        if (lineNo == 1) {
            if (len != std::strlen(kTraceMagicLine) || std::memcmp(line, kTraceMagicLine, len) != 0)
                return Printf("line 1: not a driver trace (the first line must be \"%s\")", kTraceMagicLine);
        } else if (len > 0 && line[0] == '#') {
            // a comment
        } else if (len > 0 && line[0] >= '0' && line[0] <= '9') {
            calls = true;
            const char *bad = ParseTraceCall(line, len, g_replay->mine);
            if (bad)
                return Printf("line %u: %s", lineNo, bad);
            std::string wrong = CheckCall(*g_replay->mine);
            if (!wrong.empty())
                return Printf("line %u: ", lineNo) + wrong;
            const ParsedTraceCall &c = *g_replay->mine;
            ReplayLine r = {};
            r.offset = at;
            r.length = static_cast<uint32_t>(len);
            r.lineNo = lineNo;
            r.entry = c.entry;
            r.status = c.status;
            r.start = c.startMicros;
            r.duration = c.durationMicros;
            r.repeat = c.repeat;
            if (c.argCount > 0 && KeyIs(c.args[0], "h"))
                TraceNumber(c.args[0].value, c.args[0].valueLen, &r.h);
            if (c.entry == TRACE_FT_GetQueueStatus && c.status == FT_OK)
                TraceFieldNumber(c.outs, c.outCount, "rx", &r.rx);
            f->lines.push_back(r);
        } else if (calls) {
            return Printf("line %u: not a call line (a call line starts with its time)", lineNo);
        } else {
            size_t k = 0;
            while (k < len && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_' || line[k] == '-'))
                k++;
            if (k == 0 || k >= len || line[k] != ' ')
                return Printf("line %u: not a header line (key, one space, value)", lineNo);
        }
        at = next;
    }
    if (lineNo == 0)
        return "line 1: the file is empty";
    f->fileLines = lineNo;
    return std::string();
}

// Refuses the replay from now on, with one line in the trace and on stderr.
void Refuse(const std::string &what)
{
    g_replay->refused = true;
    std::string text = "replay: " + what;
    VdevTrace("CONTRACT " + text);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE) {
        std::string line = text + "\r\n";
        DWORD written = 0;
        WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

// ---- following the recordings ----

const ReplayLine *LineAt(const Candidate &c)
{
    const ReplayFile &f = g_replay->files[c.file];
    return c.line < f.lines.size() ? &f.lines[c.line] : nullptr;
}

bool IsPollOf(const ReplayLine *l, uint64_t h)
{
    return l && l->entry == TRACE_FT_GetQueueStatus && l->h == h;
}

// The program polled fewer times than recorded: the polls of its last poll's
// handle that repeat the answer it last got are passed over.
void SkipRepeatedPolls(Candidate *c)
{
    if (!c->afterPoll)
        return;
    for (const ReplayLine *l = LineAt(*c);
         IsPollOf(l, c->pollH) && l->status == c->pollStatus && l->rx == c->pollRx; l = LineAt(*c)) {
        c->line++;
        c->used = 0;
    }
}

void Consume(Candidate *c)
{
    const ReplayLine *l = LineAt(*c);
    if (++c->used >= l->repeat) {
        c->line++;
        c->used = 0;
    }
}

// Whether a recorded start has come on this candidate's anchored clock.
bool TimeHasCome(const Candidate &c, const ReplayLine &l, double now)
{
    if (g_replay->instant || !c.anchored)
        return true;
    return static_cast<double>(c.recAnchor) + (now - c.repAnchor) * g_replay->speed >= static_cast<double>(l.start);
}

// True when line l's recorded start comes within POLL_HOLD_US from now.
bool DueWithinHold(const Candidate &c, const ReplayLine &l, double now)
{
    if (g_replay->instant || !c.anchored)
        return true;
    double startIn = (static_cast<double>(l.start) - static_cast<double>(c.recAnchor)) / g_replay->speed -
                     (now - c.repAnchor);
    return startIn <= POLL_HOLD_US;
}

// When a call answered from line l may return, on NowUs's clock.
double DueUs(const Candidate &c, const ReplayLine &l)
{
    if (g_replay->instant || !c.anchored)
        return 0;
    uint64_t end = l.start + l.duration;
    double after = end > c.recAnchor ? static_cast<double>(end - c.recAnchor) / g_replay->speed : 0;
    return c.repAnchor + (after < MAX_WAIT_US ? after : MAX_WAIT_US);
}

uint64_t HandleId(FT_HANDLE handle)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if (v <= HANDLE_BASE || v - HANDLE_BASE >= g_replay->handedOut.size())
        return 0;
    return g_replay->handedOut[v - HANDLE_BASE] ? v - HANDLE_BASE : 0;
}

std::deque<uint8_t> &EchoQueue(uint64_t h)
{
    if (g_replay->echo.size() <= h)
        g_replay->echo.resize(h + 1);
    return g_replay->echo[h];
}

// The program's call in the recording's terms, parsed into g_replay->mine; its
// text (entry point and arguments) for messages.
struct ProgramCall {
    int entry;
    uint64_t h;
    std::string text;
    uint64_t readN;  // FT_Read: the bytes asked
};

TraceLine BeginBuild(int entry)
{
    TraceLine t = TraceLineOn(g_replay->built.data(), g_replay->built.size());
    TraceBegin(&t, 0, 0, entry);
    return t;
}

void EndBuild(TraceLine *t, ProgramCall *call)
{
    const size_t lead = 4;  // "0 0 "
    call->text.assign(t->buf + lead, t->len - lead);
    TraceAddStatus(t, 0);
    if (t->overflow || ParseTraceCall(t->buf, t->len, g_replay->mine) != nullptr)
        g_replay->mine->argCount = -1;  // matches nothing
}

// The echo a recorded FT_Read claims holds: the next bytes written on the
// handle, checked against the recorded hash.
bool EchoMatches(const ParsedTraceCall &rec, uint64_t h, uint64_t asked)
{
    const TraceField *echo = FindTraceField(rec.outs, rec.outCount, "echo");
    if (rec.status != FT_OK || !echo)
        return true;
    uint64_t got = 0, hash = 0;
    TraceFieldNumber(rec.outs, rec.outCount, "got", &got);
    TraceNumber(echo->value, echo->valueLen, &hash);
    uint64_t k = got < asked ? got : asked;
    const std::deque<uint8_t> &q = EchoQueue(h);
    if (q.size() < k)
        return false;
    uint64_t v = TraceHash(nullptr, 0);
    for (uint64_t i = 0; i < k; i++) {
        v ^= q[static_cast<size_t>(i)];
        v *= 1099511628211ull;
    }
    return v == hash;
}

bool ParseLine(const Candidate &c, const ReplayLine &l, ParsedTraceCall *out)
{
    const ReplayFile &f = g_replay->files[c.file];
    return ParseTraceCall(f.text.data() + l.offset, l.length, out) == nullptr;
}

std::string ShownLine(const Candidate &c, const ReplayLine *l)
{
    const ReplayFile &f = g_replay->files[c.file];
    if (!l)
        return Printf("%s line %u: (the end of the recording)", f.name.c_str(), f.fileLines + 1);
    size_t n = l->length < SHOWN_LINE_BYTES ? l->length : SHOWN_LINE_BYTES;
    return Printf("%s line %u: ", f.name.c_str(), l->lineNo) + f.text.substr(l->offset, n) +
           (n < l->length ? "..." : "");
}

// What one call is answered with.
struct Answer {
    bool ok;
    const ReplayLine *line;  // null: the previous poll's answer again
    FT_STATUS status;
    uint64_t rx;
    double due;
};

// Finds the answer to the program's call among the candidates left and moves
// them on. A call no candidate matches refuses the replay.
Answer Step(const ProgramCall &call, double now)
{
    Replay &r = *g_replay;
    Answer a = {false, nullptr, FT_IO_ERROR, 0, 0};
    r.calls++;
    if (r.refused)
        return a;
    bool poll = call.entry == TRACE_FT_GetQueueStatus;
    int first = -1;
    int shownAt = -1;  // the first candidate left before the call: its line shows in a mismatch
    const char *note = "";
    std::vector<Pick> &picks = r.picks;
    for (size_t i = 0; i < r.candidates.size(); i++) {
        Candidate &c = r.candidates[i];
        if (!c.alive)
            continue;
        bool pollAgain = poll && c.afterPoll && c.pollH == call.h;
        SkipRepeatedPolls(&c);
        const ReplayLine *l = LineAt(c);
        bool shownHere = shownAt < 0;
        if (shownHere)
            shownAt = static_cast<int>(i);
        Pick p = {nullptr, false};
        if (poll) {
            if (pollAgain) {
                // More polls than recorded: the previous answer holds until the
                // next recorded poll of this handle is due. One due within a
                // program's idle wait is answered at its recorded moment instead:
                // the program would only have slept and asked again, and its
                // sleep would see the bytes up to a wait later than recorded,
                // taking a few per cent off every replayed throughput.
                if (IsPollOf(l, call.h) && (TimeHasCome(c, *l, now) || DueWithinHold(c, *l, now)))
                    p.line = l;
                else
                    p.again = true;
            } else if (IsPollOf(l, call.h)) {
                p.line = l;
            }
        } else if (l && l->entry == call.entry && l->h == call.h) {
            ParsedTraceCall *rec = first < 0 ? r.recA : r.recB;
            if (ParseLine(c, *l, rec) && SameArgs(r.mine->args, r.mine->argCount, rec->args, rec->argCount)) {
                if (call.entry != TRACE_FT_Read || EchoMatches(*rec, call.h, call.readN))
                    p.line = l;
                else if (shownHere)
                    note = " (the bytes written on the handle since its purge do not give the recorded echo)";
            }
        }
        if (!p.line && !p.again) {
            c.alive = false;
            continue;
        }
        if (first < 0) {
            first = static_cast<int>(i);
            picks[i] = p;
            continue;
        }
        // The program sees the first candidate's answer: one that would have
        // answered otherwise is no longer its recording.
        const Pick &f = picks[static_cast<size_t>(first)];
        const Candidate &fc = r.candidates[static_cast<size_t>(first)];
        FT_STATUS fs = f.again ? fc.pollStatus : f.line->status;
        FT_STATUS ps = p.again ? c.pollStatus : p.line->status;
        bool same = fs == ps;
        if (same && poll)
            same = (f.again ? fc.pollRx : f.line->rx) == (p.again ? c.pollRx : p.line->rx);
        else if (same)
            same = TraceFieldsEqual(r.recA->outs, r.recA->outCount, r.recB->outs, r.recB->outCount);
        if (!same) {
            c.alive = false;
            continue;
        }
        picks[i] = p;
    }
    if (first < 0) {
        const Candidate &c = r.candidates[static_cast<size_t>(shownAt)];
        Refuse(Printf("call %llu: ", static_cast<unsigned long long>(r.calls)) + call.text + note + " differs from " +
               ShownLine(c, LineAt(c)));
        return a;
    }
    // Move every candidate left on, and take the answer from the first.
    for (size_t i = 0; i < r.candidates.size(); i++) {
        Candidate &c = r.candidates[i];
        if (!c.alive)
            continue;
        const Pick &p = picks[i];
        if (!c.anchored) {
            c.anchored = true;
            c.recAnchor = p.line ? p.line->start : 0;
            c.repAnchor = now;
        }
        if (p.line && call.entry == TRACE_FT_Write) {
            c.recAnchor = p.line->start;
            c.repAnchor = now;
        }
        if (static_cast<int>(i) == first) {
            a.ok = true;
            a.line = p.line;
            a.status = p.line ? p.line->status : c.pollStatus;
            a.rx = p.line ? p.line->rx : c.pollRx;
            a.due = p.line ? DueUs(c, *p.line) : 0;
        }
        FT_STATUS status = p.line ? p.line->status : c.pollStatus;
        uint64_t rx = p.line ? p.line->rx : c.pollRx;
        if (p.line)
            Consume(&c);
        c.afterPoll = poll;
        c.pollH = call.h;
        c.pollStatus = status;
        c.pollRx = rx;
    }
    return a;
}

// A call on a handle, with the handle turned back into its recorded id.
ProgramCall HandleCallOf(int entry, FT_HANDLE handle)
{
    ProgramCall call = {entry, HandleId(handle), std::string(), 0};
    return call;
}

// The moment this thread's current call may return: waited for by ReplayWaitDue
// once the entry point has written its trace line, so that writing the line
// (a file write and a lock across processes) happens inside the recorded time
// instead of after it.
thread_local double t_due = 0;

void Leave(double due)
{
    LeaveCriticalSection(&g_replay->lock);
    t_due = due;
}

}  // namespace

// ---- the entry points' side ----

void ReplayWaitDue()
{
    double due = t_due;
    t_due = 0;
    if (due > 0)
        WaitUntilUs(due);
}

void ReplayLoad(const std::vector<ReplaySource> &sources, bool instant, double speed)
{
    Replay *r = new Replay();
    InitializeCriticalSection(&r->lock);
    r->instant = instant;
    r->speed = speed > 0 ? speed : 1.0;
    QueryPerformanceFrequency(&r->freq);
    QueryPerformanceCounter(&r->origin);
    r->mine = new ParsedTraceCall();
    r->recA = new ParsedTraceCall();
    r->recB = new ParsedTraceCall();
    r->built.resize(16384);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll)
        r->delay = reinterpret_cast<PFN_NtDelayExecution>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtDelayExecution")));
    g_replay = r;
    for (const ReplaySource &s : sources) {
        r->files.push_back(ReplayFile());
        ReplayFile &f = r->files.back();
        f.name = s.name;
        std::string why = LoadFile(s.path, &f);
        if (!why.empty()) {
            Refuse(s.name + (why[0] == ':' ? "" : " ") + why);
            // Nothing of a refused replay is needed again.
            r->files.clear();
            return;
        }
        Candidate c;
        c.file = r->files.size() - 1;
        r->candidates.push_back(c);
    }
    r->picks.assign(r->candidates.size(), Pick{nullptr, false});
}

bool ReplayActive()
{
    return g_replay != nullptr;
}

FT_STATUS ReplayList(DWORD *count, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = {TRACE_FT_CreateDeviceInfoList, 0, std::string(), 0};
    TraceLine t = BeginBuild(call.entry);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok && a.status == FT_OK) {
        uint64_t v = 0;
        TraceFieldNumber(g_replay->recA->outs, g_replay->recA->outCount, "count", &v);
        if (count)
            *count = static_cast<DWORD>(v);
        *outputs = Printf("count=%lu", static_cast<unsigned long>(v));
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id, DWORD *locId, void *serial,
                       void *description, FT_HANDLE *handle, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = {TRACE_FT_GetDeviceInfoDetail, 0, std::string(), 0};
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "index", index);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok && a.status == FT_OK) {
        const ParsedTraceCall &rec = *g_replay->recA;
        uint64_t v[5] = {};
        const char *keys[5] = {"flags", "type", "id", "loc", "handle"};
        for (int i = 0; i < 5; i++)
            TraceFieldNumber(rec.outs, rec.outCount, keys[i], &v[i]);
        DWORD *out[4] = {flags, type, id, locId};
        for (int i = 0; i < 4; i++)
            if (out[i])
                *out[i] = static_cast<DWORD>(v[i]);
        if (handle)
            *handle = v[4] ? reinterpret_cast<FT_HANDLE>(DETAIL_OPEN_HANDLE) : nullptr;
        // The recorded texts go into the program's 32- and 96-byte buffers: one
        // as long as its buffer without a NUL, as it was recorded.
        size_t len = 0;
        char s[TRACE_SERIAL_BYTES] = {}, d[TRACE_DESCRIPTION_BYTES] = {};
        if (serial)
            TraceFieldText(rec.outs, rec.outCount, "serial", static_cast<char *>(serial), TRACE_SERIAL_BYTES, &len);
        TraceFieldText(rec.outs, rec.outCount, "serial", s, sizeof s, &len);
        if (description)
            TraceFieldText(rec.outs, rec.outCount, "desc", static_cast<char *>(description), TRACE_DESCRIPTION_BYTES,
                           &len);
        TraceFieldText(rec.outs, rec.outCount, "desc", d, sizeof d, &len);
        *outputs = Printf("flags=0x%llx type=%llu id=0x%08llx loc=0x%llx serial=", static_cast<unsigned long long>(v[0]),
                          static_cast<unsigned long long>(v[1]), static_cast<unsigned long long>(v[2]),
                          static_cast<unsigned long long>(v[3])) +
                   TraceText(s, sizeof s) + " description=" + TraceText(d, sizeof d);
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayOpen(int index, FT_HANDLE *handle, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = {TRACE_FT_Open, 0, std::string(), 0};
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "index", static_cast<uint32_t>(index));
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok && a.status == FT_OK) {
        uint64_t h = 0;
        TraceFieldNumber(g_replay->recA->outs, g_replay->recA->outCount, "h", &h);
        if (h != 0) {
            if (g_replay->handedOut.size() <= h)
                g_replay->handedOut.resize(h + 1, false);
            g_replay->handedOut[h] = true;
            EchoQueue(h).clear();
        }
        FT_HANDLE value = h ? reinterpret_cast<FT_HANDLE>(HANDLE_BASE + h) : nullptr;
        if (handle)
            *handle = value;
        *outputs = Printf("handle=0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayStatusCall(int entry, FT_HANDLE handle, const ReplayArg *args, int count)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = HandleCallOf(entry, handle);
    TraceLine t = BeginBuild(entry);
    TraceAddU(&t, "h", call.h);
    for (int i = 0; i < count; i++)
        TraceAddU(&t, args[i].key, args[i].value);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    // The recorder starts a handle's echo afresh at a purge of the receive side.
    if (a.ok && entry == TRACE_FT_Purge && count > 0 && (args[0].value & FT_PURGE_RX) && call.h)
        EchoQueue(call.h).clear();
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayWrite(FT_HANDLE handle, const void *buffer, DWORD n, DWORD *written, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    double now = NowUs();
    ProgramCall call = HandleCallOf(TRACE_FT_Write, handle);
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "h", call.h);
    TraceAddU(&t, "n", n);
    TraceAddHex(&t, "hash", TraceHash(buffer, buffer ? n : 0), 16);
    EndBuild(&t, &call);
    Answer a = Step(call, now);
    if (a.ok) {
        uint64_t w = 0;
        TraceFieldNumber(g_replay->recA->outs, g_replay->recA->outCount, "written", &w);
        // What the driver took joins the bytes a later read may echo.
        if (buffer && call.h) {
            std::deque<uint8_t> &q = EchoQueue(call.h);
            const uint8_t *p = static_cast<const uint8_t *>(buffer);
            for (uint64_t i = 0; i < w && i < n; i++)
                q.push_back(p[i]);
            while (q.size() > ECHO_QUEUE_CAP)
                q.pop_front();
        }
        if (a.status == FT_OK) {
            if (written)
                *written = static_cast<DWORD>(w);
            *outputs = Printf("written=%llu", static_cast<unsigned long long>(w));
        }
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayRead(FT_HANDLE handle, void *buffer, DWORD n, DWORD *got, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = HandleCallOf(TRACE_FT_Read, handle);
    call.readN = n;
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "h", call.h);
    TraceAddU(&t, "n", n);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok) {
        // The bytes a read takes off those written, whatever its status, as the
        // recorder counts them: the recorded count (at most n) for an echo, the
        // recorded bytes otherwise.
        const ParsedTraceCall &rec = *g_replay->recA;
        uint64_t claimed = 0;
        TraceFieldNumber(rec.outs, rec.outCount, "got", &claimed);
        std::deque<uint8_t> &q = EchoQueue(call.h);
        bool ok = a.status == FT_OK;
        uint8_t *dst = ok ? static_cast<uint8_t *>(buffer) : nullptr;
        const TraceField *data = FindTraceField(rec.outs, rec.outCount, "data");
        size_t k = 0;
        if (data) {
            // Bytes that differ from those written: as recorded, at most n.
            k = data->valueLen / 2;
            for (size_t i = 0; i < k && i < n && dst; i++) {
                char hi = data->value[2 * i], lo = data->value[2 * i + 1];
                int h = hi <= '9' ? hi - '0' : (hi | 0x20) - 'a' + 10;
                int l = lo <= '9' ? lo - '0' : (lo | 0x20) - 'a' + 10;
                dst[i] = static_cast<uint8_t>(h * 16 + l);
            }
        } else if (FindTraceField(rec.outs, rec.outCount, "echo")) {
            // The echo: the next bytes written, already checked against its hash.
            k = static_cast<size_t>(claimed < n ? claimed : n);
            for (size_t i = 0; i < k && dst && i < q.size(); i++)
                dst[i] = q[i];
        }
        for (size_t i = 0; i < k && !q.empty(); i++)
            q.pop_front();
        if (ok) {
            if (got)
                *got = static_cast<DWORD>(claimed);
            *outputs = Printf("read=%llu", static_cast<unsigned long long>(claimed));
        }
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayQueueStatus(FT_HANDLE handle, DWORD *queued, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = HandleCallOf(TRACE_FT_GetQueueStatus, handle);
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "h", call.h);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok && a.status == FT_OK) {
        if (queued)
            *queued = static_cast<DWORD>(a.rx);
        *outputs = Printf("queued=%llu", static_cast<unsigned long long>(a.rx));
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayEeRead(FT_HANDLE handle, FT_PROGRAM_DATA *data, std::string *outputs)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = HandleCallOf(TRACE_FT_EE_Read, handle);
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "h", call.h);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    if (a.ok && a.status == FT_OK) {
        const ParsedTraceCall &rec = *g_replay->recA;
        FT_PROGRAM_DATA r = {};
        char(&s)[4][TRACE_RECORD_STRING_BYTES] = g_replay->strings;
        std::memset(s, 0, sizeof s);
        r.Manufacturer = s[0], r.ManufacturerId = s[1], r.Description = s[2], r.SerialNumber = s[3];
        TraceFieldsToRecord(rec.outs, rec.outCount, &r);
        if (data) {
            // The record's fields, never its signature words or string pointers,
            // which are the program's own.
#define VQ_REPLAY_COPY_FIELD(name) data->name = r.name;
            VQ_PROGRAM_DATA_FIELDS(VQ_REPLAY_COPY_FIELD)
#undef VQ_REPLAY_COPY_FIELD
            // Each string and its NUL, never more than the recorder could have
            // read from such a buffer.
            char *dst[4] = {data->Manufacturer, data->ManufacturerId, data->Description, data->SerialNumber};
            for (int i = 0; i < 4; i++) {
                if (!dst[i])
                    continue;
                size_t len = strnlen(s[i], TRACE_RECORD_STRING_BYTES);
                if (len == TRACE_RECORD_STRING_BYTES)
                    len--;
                std::memcpy(dst[i], s[i], len);
                dst[i][len] = '\0';
            }
        }
        *outputs = Printf("maxpower=%u", static_cast<unsigned>(r.MaxPower));
    }
    Leave(a.due);
    return a.status;
}

FT_STATUS ReplayEeProgram(FT_HANDLE handle, const FT_PROGRAM_DATA *data)
{
    EnterCriticalSection(&g_replay->lock);
    ProgramCall call = HandleCallOf(TRACE_FT_EE_Program, handle);
    TraceLine t = BeginBuild(call.entry);
    TraceAddU(&t, "h", call.h);
    if (data)
        TraceAddRecord(&t, *data);
    EndBuild(&t, &call);
    Answer a = Step(call, NowUs());
    Leave(a.due);
    return a.status;
}

size_t ReplayStoppedText(char *buf, size_t cap)
{
    if (!g_replay || cap == 0 || !TryEnterCriticalSection(&g_replay->lock))
        return 0;
    // A recording answered to its end is this process's own; the others were
    // followed only as far as they agreed with it (the lists every process
    // makes), so they say nothing. With none at its end, the one nearest to it
    // is most likely this process's recording.
    const Candidate *best = nullptr;
    size_t bestLeft = 0;
    bool finished = false;
    for (const Candidate &c0 : g_replay->candidates) {
        if (!c0.alive || g_replay->refused)
            continue;
        Candidate c = c0;
        SkipRepeatedPolls(&c);
        size_t left = g_replay->files[c.file].lines.size() - c.line;
        if (left == 0)
            finished = true;
        if (!best || left < bestLeft) {
            best = &c0;
            bestLeft = left;
        }
    }
    size_t len = 0;
    if (best && !finished) {
        Candidate c = *best;
        SkipRepeatedPolls(&c);
        const ReplayFile &f = g_replay->files[c.file];
        int n = std::snprintf(buf, cap, "replay: stopped at line %u of %s (%u lines)", f.lines[c.line].lineNo,
                              f.name.c_str(), f.fileLines);
        len = n < 0 ? 0 : static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
    }
    LeaveCriticalSection(&g_replay->lock);
    return len;
}

void ReplayFree()
{
    if (!g_replay)
        return;
    DeleteCriticalSection(&g_replay->lock);
    delete g_replay->mine;
    delete g_replay->recA;
    delete g_replay->recB;
    delete g_replay;
    g_replay = nullptr;
}
