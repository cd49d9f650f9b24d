// Following the recordings: at each call, the candidates whose next recorded
// call matches the program's stay and the first one left answers, so a process
// that does not know which recording is its own ends up following it. Polls the
// program makes more or fewer times than recorded are folded in. Also where the
// followed recording stopped, for the trace at unload.
#include "vdev/replay_internal.h"

#include <cstdio>
#include <cstring>

namespace {

const size_t SHOWN_LINE_BYTES = 200;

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

}  // namespace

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
