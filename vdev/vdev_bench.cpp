// Benchmark of the virtual adapter library's line model: drives bin\ftd2xx.dll
// the way a poll loop drives an adapter (4096-byte chunks, 64 KiB USB transfers,
// 1 ms latency, poll the queue, read what is there, wait when nothing is: a
// plain 1 ms sleep, or the speed test's own wait choice) under both delivery
// models, and prints what it measures next to what the model promises; then
// records such a loop as a driver trace and replays it (`replay` in a scenario),
// to compare the replayed throughput with the recorded one. Prints figures;
// asserts nothing. Run with vdev/run-bench.
#include "common/driver_trace.h"
#include "core/d2xx_api.h"
#include "speedtest/speed_tally.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Ms(LONGLONG from)
{
    LARGE_INTEGER now, f;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(now.QuadPart - from) * 1000.0 / static_cast<double>(f.QuadPart);
}

LONGLONG Ticks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

std::wstring ExeDir()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

bool Bind(const std::wstring &scenarioText, HMODULE *module, D2xxApi *api)
{
    std::wstring dir = ExeDir();
    std::wstring scenario = dir + L"vdev_bench_scenario.txt";
    HANDLE h = CreateFileW(scenario.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::string text(scenarioText.begin(), scenarioText.end());
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    SetEnvironmentVariableW(L"VQ_VDEV_SCENARIO", scenario.c_str());
    *module = LoadLibraryExW((dir + L"ftd2xx.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!*module)
        return false;
#define VQ_BIND(name, params, required) \
    api->name = reinterpret_cast<PFN_##name>(reinterpret_cast<void *>(GetProcAddress(*module, #name)));
    VQ_D2XX_ENTRY_POINTS(VQ_BIND)
#undef VQ_BIND
    return api->FT_Open != nullptr;
}

double ThreadCpuMs()
{
    FILETIME c, e, k, u;
    if (!GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u))
        return 0;
    ULARGE_INTEGER kk, uu;
    kk.LowPart = k.dwLowDateTime;
    kk.HighPart = k.dwHighDateTime;
    uu.LowPart = u.dwLowDateTime;
    uu.HighPart = u.dwHighDateTime;
    return static_cast<double>(kk.QuadPart + uu.QuadPart) / 10000.0;
}

typedef LONG(NTAPI *PFN_NtDelayExecution)(BOOLEAN alertable, PLARGE_INTEGER interval);

// How the loop waits after an empty poll: a plain 1 ms sleep, or as the speed
// test's worker does (IdleWaitMicros, with the native delay below 1 ms).
enum WaitPolicy { WAIT_PLAIN, WAIT_WORKER };

void WaitAfterEmptyPoll(WaitPolicy policy, DWORD missing, DWORD chunk, ULONG baud, double msSinceWrite)
{
    static PFN_NtDelayExecution fineDelay = reinterpret_cast<PFN_NtDelayExecution>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    if (policy == WAIT_WORKER && fineDelay) {
        uint32_t us = IdleWaitMicros(missing, chunk, baud, static_cast<uint64_t>(msSinceWrite * 1000));
        if (us < 1000) {
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>(us) * 10;
            fineDelay(FALSE, &interval);
            return;
        }
    }
    Sleep(1);
}

// One run as the speed test makes it, under one delivery model; prints one line.
void LoopbackRun(const wchar_t *speed, double factor, const wchar_t *delivery, WaitPolicy policy, ULONG baud,
                 int chunks)
{
    HMODULE module = nullptr;
    D2xxApi api = {};
    if (!Bind(std::wstring(L"speed ") + speed + L"\ndelivery " + delivery + L"\nadapter\n", &module, &api)) {
        std::printf("cannot load ftd2xx.dll\n");
        return;
    }
    FT_HANDLE h = nullptr;
    api.FT_Open(0, &h);
    api.FT_SetUSBParameters(h, 65536, 65536);
    api.FT_SetLatencyTimer(h, 1);
    api.FT_SetBaudRate(h, baud);
    api.FT_SetDataCharacteristics(h, 8, 0, 0);
    api.FT_SetFlowControl(h, 0, 0, 0);
    api.FT_SetTimeouts(h, 500, 500);
    api.FT_Purge(h, 3);
    const DWORD chunk = 4096;
    std::vector<uint8_t> out(chunk), in(chunk);
    for (DWORD i = 0; i < chunk; i++)
        out[i] = static_cast<uint8_t>(i * 31 + 7);
    double writeMsSum = 0, chunkMsMax = 0;
    long long errors = 0, polls = 0;
    LONGLONG start = Ticks();
    double cpuStart = ThreadCpuMs();
    for (int c = 0; c < chunks; c++) {
        LONGLONG t0 = Ticks();
        DWORD written = 0;
        api.FT_Write(h, out.data(), chunk, &written);
        writeMsSum += Ms(t0);
        DWORD got = 0;
        while (got < chunk && Ms(t0) < 1000) {
            DWORD q = 0;
            api.FT_GetQueueStatus(h, &q);
            polls++;
            if (q == 0) {
                WaitAfterEmptyPoll(policy, chunk - got, chunk, baud, Ms(t0));
                continue;
            }
            DWORD want = q < chunk - got ? q : chunk - got, n = 0;
            api.FT_Read(h, in.data() + got, want, &n);
            got += n;
        }
        for (DWORD i = 0; i < chunk; i++)
            errors += in[i] != out[i];
        double chunkMs = Ms(t0);
        if (chunkMs > chunkMsMax)
            chunkMsMax = chunkMs;
    }
    double totalMs = Ms(start);
    double cpuMs = ThreadCpuMs() - cpuStart;
    api.FT_Close(h);
    FreeLibrary(module);
    double bytes = static_cast<double>(chunk) * chunks;
    double lineRate = baud / 10.0 * factor;  // bytes per real second
    double modelWriteMs = (chunk - 128) * 10.0 * 1000.0 / baud / factor;
    // Stop-and-wait ideal: each chunk costs its line time plus one 1 ms latency flush.
    double idealRate = chunk / ((chunk * 10.0 / baud + 0.001) / factor);
    double measured = bytes / (totalMs / 1000.0);
    std::printf("speed %-8ls %-8ls %-6s baud %7lu: %8.0f B/s measured, line allows %8.0f B/s (%5.1f%%), "
                "ideal %8.0f B/s (%.3f); FT_Write returns after %6.2f ms (model %6.2f); slowest chunk %6.2f ms "
                "(line %6.2f); %.1f polls a chunk; cpu %.1f%%; %lld byte errors\n",
                speed, delivery, policy == WAIT_WORKER ? "worker" : "plain", static_cast<unsigned long>(baud),
                measured, lineRate,
                100.0 * measured / lineRate, idealRate, measured / idealRate, writeMsSum / chunks, modelWriteMs,
                chunkMsMax, chunk * 10.0 * 1000.0 / baud / factor, static_cast<double>(polls) / chunks,
                100.0 * cpuMs / totalMs, errors);
}

// When a short write shows up in the receive queue for a given latency timer.
void LatencyRun(UCHAR latency)
{
    HMODULE module = nullptr;
    D2xxApi api = {};
    if (!Bind(L"adapter\n", &module, &api))
        return;
    FT_HANDLE h = nullptr;
    api.FT_Open(0, &h);
    api.FT_SetBaudRate(h, 3000000);
    api.FT_SetLatencyTimer(h, latency);
    api.FT_SetTimeouts(h, 1000, 1000);
    uint8_t data[10] = {};
    DWORD written = 0, q = 0;
    LONGLONG t0 = Ticks();
    api.FT_Write(h, data, 10, &written);
    long polls = 0;
    double writeMs = Ms(t0);
    while (q == 0 && Ms(t0) < 2000) {
        api.FT_GetQueueStatus(h, &q);
        polls++;
    }
    std::printf("latency %3u ms: a 10-byte write appears in the queue after %7.2f ms (%lu bytes, write %.2f ms, %ld polls)\n", latency, Ms(t0),
                static_cast<unsigned long>(q), writeMs, polls);
    api.FT_Close(h);
    FreeLibrary(module);
}

// ---- a recorded loop, replayed ----

// Just enough of a recorder for the loop below: one call line per call, the
// polls folded, reads that give back the bytes written recorded as their echo.
struct MiniRecorder {
    LONGLONG epoch;
    std::string text;
    // The pending poll line: same handle and answer are folded into it.
    bool pollPending = false;
    uint64_t pollStart = 0, pollDuration = 0, pollCount = 0;
    FT_STATUS pollStatus = 0;
    DWORD pollRx = 0;
};

uint64_t MicrosSince(LONGLONG epoch, LONGLONG t)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(static_cast<double>(t - epoch) * 1e6 / static_cast<double>(f.QuadPart));
}

void FlushPoll(MiniRecorder *r)
{
    if (!r->pollPending)
        return;
    static char buf[512];
    TraceLine t = TraceLineOn(buf, sizeof buf);
    TraceBegin(&t, r->pollStart, r->pollDuration, TRACE_FT_GetQueueStatus);
    TraceAddU(&t, "h", 1);
    TraceAddStatus(&t, r->pollStatus);
    TraceAddU(&t, "rx", r->pollRx);
    if (r->pollCount > 1)
        TraceAddRepeat(&t, r->pollCount);
    TraceEnd(&t);
    r->text.append(buf, t.len);
    r->pollPending = false;
}

// Starts a line for a call that began at t0 and has just returned.
TraceLine Line(MiniRecorder *r, std::vector<char> *buf, LONGLONG t0, int entry)
{
    FlushPoll(r);
    TraceLine t = TraceLineOn(buf->data(), buf->size());
    TraceBegin(&t, MicrosSince(r->epoch, t0), MicrosSince(t0, Ticks()), entry);
    return t;
}

void Put(MiniRecorder *r, TraceLine *t)
{
    TraceEnd(t);
    r->text.append(t->buf, t->len);
}

// One worker-style run (the speed test's waits) of `chunks` chunks; records it
// when rec is given. Returns the bytes per second and sets *polls (a chunk).
double WorkerLoop(const D2xxApi &api, ULONG baud, int chunks, MiniRecorder *rec, double *polls, int *failures)
{
    std::vector<char> lineBuf(140000);
    std::vector<uint8_t> out(4096), in(4096);
    const DWORD chunk = 4096;
    for (DWORD i = 0; i < chunk; i++)
        out[i] = static_cast<uint8_t>(i * 31 + 7);
    *failures = 0;
    auto check = [failures](FT_STATUS s) {
        if (s != FT_OK)
            (*failures)++;
        return s;
    };
    FT_HANDLE h = nullptr;
    LONGLONG t0 = Ticks();
    FT_STATUS s = check(api.FT_Open(0, &h));
    if (rec) {
        TraceLine t = Line(rec, &lineBuf, t0, TRACE_FT_Open);
        TraceAddU(&t, "index", 0);
        TraceAddStatus(&t, s);
        TraceAddU(&t, "h", 1);
        Put(rec, &t);
    }
    struct Setting {
        int entry;
        const char *keys[3];
        ULONG values[3];
    } settings[] = {
        {TRACE_FT_SetUSBParameters, {"in", "out", nullptr}, {65536, 65536, 0}},
        {TRACE_FT_SetLatencyTimer, {"ms", nullptr, nullptr}, {1, 0, 0}},
        {TRACE_FT_SetBaudRate, {"baud", nullptr, nullptr}, {baud, 0, 0}},
        {TRACE_FT_SetDataCharacteristics, {"bits", "stop", "parity"}, {8, 0, 0}},
        {TRACE_FT_SetFlowControl, {"flow", "xon", "xoff"}, {0, 0, 0}},
        {TRACE_FT_SetTimeouts, {"read", "write", nullptr}, {500, 500, 0}},
        {TRACE_FT_Purge, {"mask", nullptr, nullptr}, {3, 0, 0}},
    };
    for (const Setting &set : settings) {
        t0 = Ticks();
        const ULONG *v = set.values;
        switch (set.entry) {
        case TRACE_FT_SetUSBParameters: s = api.FT_SetUSBParameters(h, v[0], v[1]); break;
        case TRACE_FT_SetLatencyTimer: s = api.FT_SetLatencyTimer(h, static_cast<UCHAR>(v[0])); break;
        case TRACE_FT_SetBaudRate: s = api.FT_SetBaudRate(h, v[0]); break;
        case TRACE_FT_SetDataCharacteristics:
            s = api.FT_SetDataCharacteristics(h, static_cast<UCHAR>(v[0]), static_cast<UCHAR>(v[1]), static_cast<UCHAR>(v[2]));
            break;
        case TRACE_FT_SetFlowControl:
            s = api.FT_SetFlowControl(h, static_cast<USHORT>(v[0]), static_cast<UCHAR>(v[1]), static_cast<UCHAR>(v[2]));
            break;
        case TRACE_FT_SetTimeouts: s = api.FT_SetTimeouts(h, v[0], v[1]); break;
        default: s = api.FT_Purge(h, v[0]); break;
        }
        check(s);
        if (rec) {
            TraceLine t = Line(rec, &lineBuf, t0, set.entry);
            TraceAddU(&t, "h", 1);
            for (int k = 0; k < 3 && set.keys[k]; k++)
                TraceAddU(&t, set.keys[k], v[k]);
            TraceAddStatus(&t, s);
            Put(rec, &t);
        }
    }
    static PFN_NtDelayExecution fineDelay = reinterpret_cast<PFN_NtDelayExecution>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    long long pollCount = 0;
    LONGLONG start = Ticks();
    for (int c = 0; c < chunks; c++) {
        LONGLONG w0 = Ticks();
        DWORD written = 0;
        s = check(api.FT_Write(h, out.data(), chunk, &written));
        if (rec) {
            TraceLine t = Line(rec, &lineBuf, w0, TRACE_FT_Write);
            TraceAddU(&t, "h", 1);
            TraceAddU(&t, "n", chunk);
            TraceAddHex(&t, "hash", TraceHash(out.data(), chunk), 16);
            TraceAddStatus(&t, s);
            TraceAddU(&t, "written", written);
            Put(rec, &t);
        }
        DWORD got = 0;
        while (got < chunk && Ms(w0) < 1000) {
            DWORD q = 0;
            LONGLONG p0 = Ticks();
            s = check(api.FT_GetQueueStatus(h, &q));
            pollCount++;
            if (rec) {
                if (rec->pollPending && rec->pollStatus == s && rec->pollRx == q) {
                    rec->pollCount++;
                } else {
                    FlushPoll(rec);
                    rec->pollPending = true;
                    rec->pollStart = MicrosSince(rec->epoch, p0);
                    rec->pollDuration = MicrosSince(p0, Ticks());
                    rec->pollCount = 1;
                    rec->pollStatus = s;
                    rec->pollRx = q;
                }
            }
            if (q == 0) {
                uint32_t us = IdleWaitMicros(chunk - got, chunk, baud, static_cast<uint64_t>(Ms(w0) * 1000));
                if (fineDelay && us < 1000) {
                    LARGE_INTEGER interval;
                    interval.QuadPart = -static_cast<LONGLONG>(us) * 10;
                    fineDelay(FALSE, &interval);
                } else {
                    Sleep(1);
                }
                continue;
            }
            DWORD want = q < chunk - got ? q : chunk - got, n = 0;
            LONGLONG r0 = Ticks();
            s = check(api.FT_Read(h, in.data() + got, want, &n));
            if (rec) {
                TraceLine t = Line(rec, &lineBuf, r0, TRACE_FT_Read);
                TraceAddU(&t, "h", 1);
                TraceAddU(&t, "n", want);
                TraceAddStatus(&t, s);
                TraceAddU(&t, "got", n);
                DWORD k = n < want ? n : want;
                if (std::memcmp(in.data() + got, out.data() + got, k) == 0)
                    TraceAddHex(&t, "echo", TraceHash(in.data() + got, k), 16);
                else
                    TraceAddBytes(&t, "data", in.data() + got, k);
                Put(rec, &t);
            }
            got += n;
        }
    }
    double totalMs = Ms(start);
    t0 = Ticks();
    s = check(api.FT_Close(h));
    if (rec) {
        TraceLine t = Line(rec, &lineBuf, t0, TRACE_FT_Close);
        TraceAddU(&t, "h", 1);
        TraceAddStatus(&t, s);
        Put(rec, &t);
    }
    *polls = static_cast<double>(pollCount) / chunks;
    return static_cast<double>(chunk) * chunks / (totalMs / 1000.0);
}

// Records a worker-style run on the simulated line, replays the recording, and
// prints both throughputs: the replay should follow the recorded timing.
void ReplayRun(ULONG baud, int chunks)
{
    HMODULE module = nullptr;
    D2xxApi api = {};
    if (!Bind(L"speed realtime\ndelivery transfer\nadapter\n", &module, &api)) {
        std::printf("cannot load ftd2xx.dll\n");
        return;
    }
    MiniRecorder rec;
    rec.epoch = Ticks();
    rec.text = std::string(kTraceMagicLine) + "\nrole child\n";
    double recPolls = 0, repPolls = 0;
    int recFailures = 0, repFailures = 0;
    double recorded = WorkerLoop(api, baud, chunks, &rec, &recPolls, &recFailures);
    FlushPoll(&rec);
    FreeLibrary(module);
    std::wstring path = ExeDir() + L"vdev_bench_replay.vqtrace";
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, rec.text.data(), static_cast<DWORD>(rec.text.size()), &written, nullptr);
    CloseHandle(f);
    if (!Bind(L"replay vdev_bench_replay.vqtrace\n", &module, &api)) {
        std::printf("cannot load ftd2xx.dll\n");
        return;
    }
    LONGLONG ticks = Ticks();
    double cpu0 = ThreadCpuMs();
    double replayed = WorkerLoop(api, baud, chunks, nullptr, &repPolls, &repFailures);
    double cpuShare = 100.0 * (ThreadCpuMs() - cpu0) / Ms(ticks);
    FreeLibrary(module);
    std::printf("replay baud %7lu: recorded %8.0f B/s (%.1f polls a chunk), replayed %8.0f B/s (%.1f polls a chunk): "
                "%6.2f%%; replay cpu %.1f%%; %d calls failed in the replay (%d recorded)\n",
                static_cast<unsigned long>(baud), recorded, recPolls, replayed, repPolls, 100.0 * replayed / recorded,
                cpuShare, repFailures, recFailures);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "replay") == 0) {
        // Only the recorded-and-replayed runs: vdev/run-bench <build dir> replay
        const ULONG replayBauds[] = {1000000, 2000000, 3000000};
        for (int round = 0; round < 3; round++)
            for (ULONG baud : replayBauds)
                ReplayRun(baud, 64);
        return 0;
    }
    const ULONG bauds[] = {1000000, 2000000, 3000000};
    const wchar_t *models[] = {L"transfer", L"packet"};
    // The plain loop and the worker's waits run back to back, so both meet the
    // same load on a busy machine.
    for (const wchar_t *model : models)
        for (ULONG baud : bauds) {
            LoopbackRun(L"realtime", 1.0, model, WAIT_PLAIN, baud, 64);
            LoopbackRun(L"realtime", 1.0, model, WAIT_WORKER, baud, 64);
        }
    LoopbackRun(L"20", 20.0, L"transfer", WAIT_PLAIN, 1000000, 64);
    const UCHAR latencies[] = {1, 2, 16, 50};
    for (UCHAR l : latencies)
        LatencyRun(l);
    const ULONG replayBauds[] = {1000000, 2000000, 3000000};
    for (ULONG baud : replayBauds)
        ReplayRun(baud, 64);
    return 0;
}
