// Benchmark of the virtual adapter library's line model: drives bin\ftd2xx.dll
// the way a poll loop drives an adapter (4096-byte chunks, 64 KiB USB transfers,
// 1 ms latency, poll the queue, read what is there, wait when nothing is: a
// plain 1 ms sleep, or the speed test's own wait choice) under both delivery
// models, and prints what it measures next to what the model promises. Prints figures; asserts nothing. Run with
// vdev/run-bench.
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

}  // namespace

int main()
{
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
    return 0;
}
