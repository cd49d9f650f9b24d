// speedbench: one loopback speed test of velquor.exe against the real-time virtual
// adapters, driven from outside as a technician would, with the figures the
// benchmark script needs. Not a test and never part of a release.
//
//   speedbench.exe 1M|2M|3M [sizeIndex] [patternIndex] [scenario]
//
// Without a scenario file the default bench runs in real time with no trace (a
// trace costs a file write per driver call); one with a "trace" line shows where
// the time of each chunk goes.
// Prints one line of key=value pairs: the baud, the verdict, the throughput and
// elapsed time from the live results label, the wall time from the click to the
// verdict, and the CPU time (user + kernel) the velquor process used meanwhile.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "tests/support/bench.h"
#include "tests/support/drive.h"

enum { IDC_TEST_1M = 1101, IDC_TEST_2M = 1102, IDC_TEST_3M = 1103 };
enum { IDC_SIZE_COMBO = 1201, IDC_PATTERN_COMBO = 1202 };

static uint64_t ProcessCpuMs(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (k.QuadPart + u.QuadPart) / 10000;
}

static uint64_t FileTimeMs(const FILETIME &a, const FILETIME &b)
{
    ULARGE_INTEGER x, y;
    x.LowPart = a.dwLowDateTime;
    x.HighPart = a.dwHighDateTime;
    y.LowPart = b.dwLowDateTime;
    y.HighPart = b.dwHighDateTime;
    return (x.QuadPart + y.QuadPart) / 10000;
}

// Latest CPU time (ms) seen for each thread of the process. Sampled during the
// run, because the worker thread is gone by the time the verdict shows.
static void SampleThreads(DWORD pid, std::map<DWORD, uint64_t> *cpu)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid)
            continue;
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
        if (!t)
            continue;
        FILETIME c, e, k, u;
        if (GetThreadTimes(t, &c, &e, &k, &u))
            (*cpu)[te.th32ThreadID] = FileTimeMs(k, u);
        CloseHandle(t);
    }
    CloseHandle(snap);
}

// The STATIC child whose text starts with prefix (the live results label starts
// with "Baud: " once a record is shown), or the status label at its position.
static HWND ChildStartingWith(const Velquor &v, const wchar_t *prefix)
{
    for (HWND w = GetWindow(v.window, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
        std::wstring t = Text(w);
        if (t.compare(0, wcslen(prefix), prefix) == 0)
            return w;
    }
    return nullptr;
}

static HWND ChildAt(const Velquor &v, int x, int y)
{
    for (HWND w = GetWindow(v.window, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(w, &r);
        MapWindowPoints(nullptr, v.window, reinterpret_cast<POINT *>(&r), 2);
        if (r.left == x && r.top == y)
            return w;
    }
    return nullptr;
}

static std::wstring LineValue(const std::wstring &text, const std::wstring &prefix)
{
    size_t at = text.find(prefix);
    if (at == std::wstring::npos)
        return L"?";
    at += prefix.size();
    size_t end = text.find_first_of(L" \r\n", at);
    return text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: speedbench 1M|2M|3M [sizeIndex] [patternIndex]\n");
        return 2;
    }
    int button = wcscmp(argv[1], L"3M") == 0 ? IDC_TEST_3M
                 : wcscmp(argv[1], L"2M") == 0 ? IDC_TEST_2M
                                                : IDC_TEST_1M;
    int sizeIndex = argc > 2 ? _wtoi(argv[2]) : 2;
    int patternIndex = argc > 3 ? _wtoi(argv[3]) : 0;

    std::wstring scenario = argc > 4 ? argv[4] : L"";

    Velquor v;
    if (!LaunchVelquor(BinDir(), {{L"VQ_VDEV_SCENARIO", scenario}}, &v)) {
        fprintf(stderr, "speedbench: velquor.exe did not open its window\n");
        KillVelquor(&v);
        return 1;
    }
    SelectItem(v, IDC_SIZE_COMBO, sizeIndex);
    SelectItem(v, IDC_PATTERN_COMBO, patternIndex);
    HWND status = ChildAt(v, 650, 275);
    WaitUntil([] { return false; }, 300);  // let the selections land first

    // The process's own cost while idle, over one second, for comparison.
    uint64_t idleStart = ProcessCpuMs(v.process);
    WaitUntil([] { return false; }, 1000);
    uint64_t idleMsPerS = ProcessCpuMs(v.process) - idleStart;

    std::map<DWORD, uint64_t> before, during;
    SampleThreads(v.pid, &before);
    uint64_t cpuStart = ProcessCpuMs(v.process);
    ULONGLONG wallStart = GetTickCount64();
    Click(v, button);
    std::wstring verdict;
    ULONGLONG lastSample = 0;
    // Look at most every 100 ms: every look is a message the program under test
    // must handle, and its CPU time is what is being measured.
    WaitUntil([&] {
        if (GetTickCount64() - lastSample < 100)
            return false;
        lastSample = GetTickCount64();
        SampleThreads(v.pid, &during);
        verdict = Text(status);
        return verdict != L"RUNNING" && verdict != L"READY";
    }, 600000);
    ULONGLONG wallMs = GetTickCount64() - wallStart;
    uint64_t cpuMs = ProcessCpuMs(v.process) - cpuStart;

    // The worker: of the threads other than the window's, the one that used the
    // most CPU during the run (Wine may reuse a finished thread's id, so a new
    // thread is told by its CPU time, not by an id unseen before the click).
    DWORD uiThread = GetWindowThreadProcessId(v.window, nullptr);
    uint64_t workerMs = 0;
    for (const auto &t : during) {
        uint64_t was = before.count(t.first) ? before[t.first] : 0;
        uint64_t used = t.second >= was ? t.second - was : t.second;
        if (t.first != uiThread && used > workerMs)
            workerMs = used;
    }
    if (GetEnvironmentVariableW(L"VQ_BENCH_THREADS", nullptr, 0)) {
        for (const auto &t : during)
            printf("thread %lu cpu_ms=%llu (before %llu)\n", t.first,
                   static_cast<unsigned long long>(t.second),
                   static_cast<unsigned long long>(before.count(t.first) ? before[t.first] : 0));
    }
    std::wstring live = Text(ChildStartingWith(v, L"Baud: "));
    CloseWindow(v);
    DWORD code = 0;
    WaitExit(&v, 15000, &code);
    KillVelquor(&v);

    printf("button=%ls verdict=%ls baud=%ls throughput=%ls elapsed_ms=%ls wall_ms=%llu cpu_ms=%llu "
           "worker_cpu_ms=%llu idle_cpu_ms_per_s=%llu rx=%ls\n",
           argv[1], verdict.c_str(), LineValue(live, L"Baud: ").c_str(),
           LineValue(live, L"Throughput: ").c_str(), LineValue(live, L"Elapsed: ").c_str(),
           static_cast<unsigned long long>(wallMs), static_cast<unsigned long long>(cpuMs),
           static_cast<unsigned long long>(workerMs), static_cast<unsigned long long>(idleMsPerS),
           LineValue(live, L"RX Bytes: ").c_str());
    return verdict == L"PASS" ? 0 : 1;
}
