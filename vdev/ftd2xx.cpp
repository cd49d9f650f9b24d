// The 18 entry points of the virtual adapter library, the process-wide bench
// they share, the trace and the state file.
//
// Threads: the program enters from at most two threads (UI and one worker), a
// test may enter from more. One lock guards the bench; it is released while a
// call waits (FT_Write draining, FT_Read waiting for data, an EEPROM program),
// so a call on one handle never holds up a call on another. The trace has its
// own lock so that lines never interleave.
#include "vdev/vdev_internal.h"

#include "vdev/replay.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Each entry point is declared from the one list the program binds with, so a
// definition below whose signature drifts from it fails to compile (C linkage
// allows no overloads). Which of them are exported is decided by the .def file.
#define VQ_VDEV_DECLARE(name, params, required) extern "C" FT_STATUS WINAPI name params;
VQ_D2XX_ENTRY_POINTS(VQ_VDEV_DECLARE)
#undef VQ_VDEV_DECLARE

namespace {

const uintptr_t HANDLE_BASE = 0x100;
const LONG MAX_HANDLES = 16384;
// Above this a read or write count is no longer a plausible single transfer
// (the program's USB transfer size is 64 KiB).
const DWORD PLAUSIBLE_TRANSFER = 65536;
// What FT_EE_Read writes under ee-read-long: a record of a later version's size.
const size_t EE_LONG_RECORD_BYTES = 176;

struct HandleSlot {
    int adapter;
    bool open;
    bool dead;  // its adapter was unplugged: every call fails with 4 but FT_Close
    volatile LONG inUse;  // threads inside a call on this handle right now
};

struct AdapterRuntime {
    LineState line;
    bool open = false;
    uintptr_t handle = 0;
    bool rtsLow = false;  // the pin starts high (deasserted)
    uint32_t eeReads = 0;
    uint32_t eePrograms = 0;  // programs that reached the EEPROM (past checks and faults)
    bool lastProgramOk = false;
    LONG calls[VDEV_ENTRY_COUNT] = {};  // this adapter's calls per entry point (its own faults count these)
    double firstOpenMs = -1;    // wall clock (RealMs) of the first successful open
    bool unplugFired = false;   // the adapter's unplug rule has fired (it fires once)
    bool unplugged = false;
    double unpluggedAtMs = 0;   // wall clock of the unplug
    bool wasAttached = false;   // listed when unplugged: comes back at unplugIndex
    size_t unplugIndex = 0;
    EepromImage ee;
    EepromImage eeInitial;
};

struct Bench {
    Scenario scenario;
    std::vector<AdapterRuntime> adapters;  // by declared position
    // The adapters attached right now, as declared positions in list order: what
    // enumeration lists and what FT_Open's index reaches. Changed by relist rules.
    std::vector<int> attached;
    std::wstring statePath;  // empty: no state file
    uint32_t generatedSerials = 0;  // serials made up for records programmed without one
    bool plugTimers = false;        // some adapter unplugs or replugs by the clock
};

// Plain data first: DllMain reads these at unload, when the C++ objects of the
// DLL may already be gone.
CRITICAL_SECTION g_lock;
CRITICAL_SECTION g_traceLock;
bool g_locksReady = false;
LARGE_INTEGER g_qpcStart;
LARGE_INTEGER g_qpcFreq;
INIT_ONCE g_initOnce = INIT_ONCE_STATIC_INIT;
HANDLE g_trace = INVALID_HANDLE_VALUE;
// Several processes may load the library with the same scenario at once, each
// testing its own adapters. They share one lock file beside the scenario, with
// byte-range locks, which belong to the file handle (not to a thread) and which
// the OS drops when the handle closes or the process dies, killed or not:
// - byte i (exclusive): declared adapter i is open in the process holding it;
// - GATE_BYTE: held around an open's claim and a detail's look at an adapter's
//   byte, so the look (a brief shared lock) can never make an open fail;
// - STATE_BYTE: held around every read-merge-write of the state file;
// - TRACE_BYTE: held around each trace line.
HANDLE g_lockFile = INVALID_HANDLE_VALUE;
const ULONGLONG GATE_BYTE = 0x100000000ull;
const ULONGLONG STATE_BYTE = 0x100000001ull;
const ULONGLONG TRACE_BYTE = 0x100000002ull;
bool g_instant = false;
double g_speed = 1.0;
volatile LONG g_calls[VDEV_ENTRY_COUNT];
HandleSlot g_slots[MAX_HANDLES];
LONG g_slotCount = 0;

Bench *g_bench = nullptr;  // created at first call, freed at unload

double RealMs()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_qpcStart.QuadPart) * 1000.0 / static_cast<double>(g_qpcFreq.QuadPart);
}

// The simulated clock: real time multiplied by the speed factor.
double SimNow()
{
    return g_instant ? RealMs() : RealMs() * g_speed;
}

void SleepUntilSim(double until)
{
    for (;;) {
        double now = SimNow();
        if (now >= until)
            return;
        double realWait = g_instant ? 0 : (until - now) / g_speed;
        DWORD ms = static_cast<DWORD>(std::ceil(realWait));
        Sleep(ms == 0 ? 1 : ms);
    }
}

std::string Fmt(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string HandleText(const void *h)
{
    return Fmt("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
}

bool TryLockByte(ULONGLONG at, bool exclusive)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(g_lockFile, flags, 0, 1, 0, &ov) != FALSE;
}

void UnlockByte(ULONGLONG at)
{
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    UnlockFileEx(g_lockFile, 0, 1, 0, &ov);
}

// Other processes with the same scenario append to the same trace. Appends from
// separate processes are not one step under Wine (a line can overwrite another),
// so they take turns on TRACE_BYTE. A holder is never held up for long; after
// 2 s the line is written anyway.
bool LockTraceAcrossProcesses()
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD start = GetTickCount();
    for (int tries = 0;; tries++) {
        if (TryLockByte(TRACE_BYTE, true))
            return true;
        if (GetTickCount() - start > 2000)
            return false;
        Sleep(tries < 20 ? 0 : 1);
    }
}

// One line, one unbuffered write: a killed process loses nothing written before.
void TraceLine(const std::string &text)
{
    if (g_trace == INVALID_HANDLE_VALUE)
        return;
    std::string line = Fmt("%.3f 0x%lx ", RealMs(), static_cast<unsigned long>(GetCurrentThreadId())) + text + "\n";
    EnterCriticalSection(&g_traceLock);
    bool locked = LockTraceAcrossProcesses();
    DWORD written = 0;
    WriteFile(g_trace, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (locked)
        UnlockByte(TRACE_BYTE);
    LeaveCriticalSection(&g_traceLock);
}

void Contract(const std::string &what)
{
    TraceLine("CONTRACT " + what);
}

FT_STATUS Finish(int entry, const std::string &args, FT_STATUS status, const std::string &outputs)
{
    std::string text = std::string(vdevEntryNames[entry]);
    if (!args.empty())
        text += " " + args;
    text += Fmt(" -> %lu", static_cast<unsigned long>(status));
    if (status == FT_OK && !outputs.empty())
        text += " " + outputs;
    TraceLine(text);
    ReplayWaitDue();
    return status;
}

std::wstring ReadEnv(const wchar_t *name)
{
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    if (n == 0 || n >= 1024)
        return std::wstring();
    return std::wstring(buf, n);
}

bool ReadWholeFile(const std::wstring &path, std::string *out)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    out->clear();
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out->append(buf, got);
    CloseHandle(h);
    return true;
}

std::wstring Widen(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring &w)
{
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Takes a byte that other processes hold only for a moment. A holder that dies
// releases it; one that keeps it for 10 s (stopped in a debugger) is given up
// on, and the caller goes ahead without it. Within this process the caller holds
// g_lock, so no other thread of ours competes (the locks are not reentrant).
bool WaitLockByte(ULONGLONG at)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD start = GetTickCount();
    for (int tries = 0;; tries++) {
        if (TryLockByte(at, true))
            return true;
        if (GetTickCount() - start > 10000) {
            Contract(Fmt("lock byte 0x%llx of the lock file not obtained in 10 s", static_cast<unsigned long long>(at)));
            return false;
        }
        Sleep(tries < 20 ? 0 : 1);
    }
}

// Claims declared adapter `pos` for this process; false when another process
// has it open. Caller holds g_lock.
bool ClaimAcrossProcesses(int pos)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return true;
    bool gate = WaitLockByte(GATE_BYTE);
    bool claimed = TryLockByte(static_cast<ULONGLONG>(pos), true);
    if (gate)
        UnlockByte(GATE_BYTE);
    return claimed;
}

void ReleaseAcrossProcesses(int pos)
{
    if (g_lockFile != INVALID_HANDLE_VALUE)
        UnlockByte(static_cast<ULONGLONG>(pos));
}

// Whether another process has declared adapter `pos` open (this process does
// not). Caller holds g_lock.
bool OpenElsewhere(int pos)
{
    if (g_lockFile == INVALID_HANDLE_VALUE)
        return false;
    bool gate = WaitLockByte(GATE_BYTE);
    bool free = TryLockByte(static_cast<ULONGLONG>(pos), false);
    if (free)
        UnlockByte(static_cast<ULONGLONG>(pos));
    if (gate)
        UnlockByte(GATE_BYTE);
    return !free;
}

// One adapter's line in the state file as last written by any process.
struct StateEntry {
    bool valid = false;
    std::string line;
    EepromImage image;
};

// The state file's readable lines by declared position (lines for positions the
// bench does not hold are dropped). Caller holds the state lock.
std::vector<StateEntry> ReadStateFile()
{
    std::vector<StateEntry> entries(g_bench->adapters.size());
    std::string state;
    if (!ReadWholeFile(g_bench->statePath, &state))
        return entries;
    size_t at = 0;
    while (at < state.size()) {
        size_t nl = state.find('\n', at);
        std::string line = state.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? state.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        int index = -1;
        EepromImage image;
        if (ParseStateLine(line, &index, &image) && index >= 0 && static_cast<size_t>(index) < entries.size()) {
            entries[static_cast<size_t>(index)].valid = true;
            entries[static_cast<size_t>(index)].line = line;
            entries[static_cast<size_t>(index)].image = image;
        }
    }
    return entries;
}

// Replaces the state file in one step: a process killed half-way leaves the
// previous complete file. `changed` is the declared position whose line this
// process replaces; every other adapter keeps the line the file holds now
// (another process may have programmed it since this one loaded), or gets this
// process's view when the file has none. changed < 0 writes this process's view
// of every adapter (at load, right after reading the file). Caller holds g_lock
// and the state lock.
void WriteStateLocked(int changed)
{
    std::vector<StateEntry> onFile;
    if (changed >= 0)
        onFile = ReadStateFile();
    std::string text;
    for (size_t i = 0; i < g_bench->adapters.size(); i++) {
        if (changed >= 0 && static_cast<int>(i) != changed && onFile[i].valid)
            text += onFile[i].line + "\n";
        else
            text += StateLine(static_cast<int>(i), g_bench->adapters[i].ee, g_bench->adapters[i].eeInitial) + "\n";
    }
    std::wstring tmp = g_bench->statePath + L".tmp";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Contract("state file cannot be written");
        return;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(h);
    CloseHandle(h);
    bool moved = false;
    // A reader that opened the file without delete sharing holds the rename up
    // for a moment; try a little longer before calling it a failure.
    for (int tries = 0; ok && written == text.size() && !moved && tries < 200; tries++) {
        moved = MoveFileExW(tmp.c_str(), g_bench->statePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
                FALSE;
        if (!moved)
            Sleep(5);
    }
    if (!moved)
        Contract("state file cannot be written");
}

// After a program: this adapter's line, merged with what other processes wrote.
// Caller holds g_lock.
void WriteStateFile(int changed)
{
    if (!g_bench || g_bench->statePath.empty())
        return;
    bool locked = WaitLockByte(STATE_BYTE);
    WriteStateLocked(changed);
    if (locked)
        UnlockByte(STATE_BYTE);
}

// Takes up what another process programmed into adapter `pos` since this one
// loaded (the EEPROM lives on the adapter, not in the process). Called when this
// process opens it, so nobody else can program it meanwhile. Caller holds g_lock.
void RefreshEeprom(int pos)
{
    if (g_bench->statePath.empty())
        return;
    bool locked = WaitLockByte(STATE_BYTE);
    std::vector<StateEntry> onFile = ReadStateFile();
    if (onFile[static_cast<size_t>(pos)].valid)
        g_bench->adapters[static_cast<size_t>(pos)].ee = onFile[static_cast<size_t>(pos)].image;
    if (locked)
        UnlockByte(STATE_BYTE);
}

BOOL CALLBACK InitBench(PINIT_ONCE, PVOID, PVOID *)
{
    Bench *bench = new Bench();
    std::wstring scenarioPath = ReadEnv(L"VQ_VDEV_SCENARIO");
    std::vector<std::string> problems;
    std::string text;
    bool haveFile = !scenarioPath.empty() && ReadWholeFile(scenarioPath, &text);
    if (haveFile)
        ParseScenario(text, &bench->scenario, &problems);
    else
        DefaultBench(&bench->scenario);
    if (!scenarioPath.empty() && !haveFile)
        problems.push_back("scenario file cannot be read");

    g_instant = bench->scenario.instant;
    g_speed = bench->scenario.speed > 0 ? bench->scenario.speed : 1.0;
    if (bench->scenario.trace) {
        std::wstring tracePath = bench->scenario.tracePath.empty() ? scenarioPath + L".trace"
                                                                   : Widen(bench->scenario.tracePath);
        if (!tracePath.empty() && tracePath != L".trace")
            g_trace = CreateFileW(tracePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    bench->adapters.resize(bench->scenario.adapters.size());
    for (const AdapterPlan &plan : bench->scenario.adapters)
        bench->plugTimers = bench->plugTimers || plan.unplugAtSet || plan.replugSet;
    for (size_t i = 0; i < bench->adapters.size(); i++)
        bench->attached.push_back(static_cast<int>(i));
    for (size_t i = 0; i < bench->adapters.size(); i++) {
        InitialEeprom(bench->scenario.adapters[i], &bench->adapters[i].eeInitial);
        bench->adapters[i].ee = bench->adapters[i].eeInitial;
    }
    if (haveFile) {
        bench->statePath = scenarioPath + L".state";
        g_lockFile = CreateFileW((scenarioPath + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (g_lockFile == INVALID_HANDLE_VALUE)
            problems.push_back("lock file cannot be opened: adapters and state are not shared safely across processes");
    }
    g_bench = bench;

    TraceLine(Fmt("LOAD scenario=%s adapters=%u speed=%s", scenarioPath.empty() ? "(none)" : Narrow(scenarioPath).c_str(),
                  static_cast<unsigned>(bench->adapters.size()),
                  g_instant ? "instant" : g_speed == 1.0 ? "realtime" : Fmt("%g", g_speed).c_str()));
    for (const std::string &p : problems)
        Contract(p);
    if (!bench->scenario.replays.empty()) {
        // A relative path is taken from the scenario's folder, where tests and
        // users keep recordings next to the scenario that replays them.
        std::wstring folder = scenarioPath.substr(0, scenarioPath.find_last_of(L"\\/") + 1);
        std::vector<ReplaySource> sources;
        for (const std::string &name : bench->scenario.replays) {
            std::wstring path = Widen(name);
            bool absolute = (path.size() > 1 && path[1] == L':') || path[0] == L'\\' || path[0] == L'/';
            sources.push_back(ReplaySource{absolute ? path : folder + path, name});
        }
        ReplayLoad(sources, g_instant, g_speed);
    }
    if (!bench->statePath.empty()) {
        // Read and rewrite in one hold of the state lock, so a program by another
        // process in between is not lost.
        EnterCriticalSection(&g_lock);
        bool locked = WaitLockByte(STATE_BYTE);
        std::vector<StateEntry> onFile = ReadStateFile();
        for (size_t i = 0; i < onFile.size(); i++)
            if (onFile[i].valid)
                bench->adapters[i].ee = onFile[i].image;
        WriteStateLocked(-1);
        if (locked)
            UnlockByte(STATE_BYTE);
        LeaveCriticalSection(&g_lock);
    }
    return TRUE;
}

void EnsureBench()
{
    InitOnceExecuteOnce(&g_initOnce, InitBench, nullptr, nullptr);
}

int CountCall(int entry)
{
    return static_cast<int>(InterlockedIncrement(&g_calls[entry]));
}

bool FaultHits(const FaultSpec &f, int entry, long n)
{
    return f.entry == entry && (f.from ? static_cast<uint32_t>(n) >= f.call : static_cast<uint32_t>(n) == f.call);
}

// Counts a call that reached adapter `pos` (declared position) among that
// adapter's calls of this entry point; the adapter's own fault lines count these.
long CountAdapterCall(int entry, int pos)
{
    return InterlockedIncrement(&g_bench->adapters[static_cast<size_t>(pos)].calls[entry]);
}

// The fault that applies to a call: the global lines by the process-wide count
// n of this entry point first, then (pos >= 0) the adapter's own lines by its
// count an. Null when none.
const FaultSpec *FaultFor(int entry, int n, int pos = -1, long an = 0)
{
    for (const FaultSpec &f : g_bench->scenario.faults)
        if (FaultHits(f, entry, n))
            return &f;
    if (pos < 0)
        return nullptr;
    for (const FaultSpec &f : g_bench->scenario.adapters[static_cast<size_t>(pos)].faults) {
        if (FaultHits(f, entry, an)) {
            TraceLine(Fmt("FAULT adapter=%d entry=%s call=%ld", pos, vdevEntryNames[entry], an));
            return &f;
        }
    }
    return nullptr;
}

// The count a FAULT_OVER call reports: `actual` plus the surplus, saturating.
DWORD OverCount(const FaultSpec &f, DWORD actual)
{
    uint64_t more = f.bytes ? f.bytes : 1;
    uint64_t v = static_cast<uint64_t>(actual) + more;
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

const FaultSpec *StatusFault(int entry, int n, int pos = -1, long an = 0)
{
    const FaultSpec *f = FaultFor(entry, n, pos, an);
    return f && f->kind == FAULT_STATUS ? f : nullptr;
}

// A call on a handle: finds its slot and marks this thread inside it. Returns the
// slot index, or -1 (with a CONTRACT line) when the handle is unknown or closed.
LONG EnterHandle(int entry, FT_HANDLE handle)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    EnterCriticalSection(&g_lock);
    LONG slot = -1;
    if (v > HANDLE_BASE && v <= HANDLE_BASE + static_cast<uintptr_t>(g_slotCount) && g_slots[v - HANDLE_BASE - 1].open)
        slot = static_cast<LONG>(v - HANDLE_BASE - 1);
    LeaveCriticalSection(&g_lock);
    if (slot < 0) {
        Contract(std::string(vdevEntryNames[entry]) + " on unknown or closed handle " + HandleText(handle));
        return -1;
    }
    if (InterlockedIncrement(&g_slots[slot].inUse) > 1)
        Contract(std::string(vdevEntryNames[entry]) + " while another thread is inside handle " + HandleText(handle));
    return slot;
}

void LeaveHandle(LONG slot)
{
    if (slot >= 0)
        InterlockedDecrement(&g_slots[slot].inUse);
}

AdapterRuntime &AdapterOf(LONG slot)
{
    return g_bench->adapters[static_cast<size_t>(g_slots[slot].adapter)];
}

const AdapterPlan &PlanOf(LONG slot)
{
    return g_bench->scenario.adapters[static_cast<size_t>(g_slots[slot].adapter)];
}

void ResetLine(LineState *line);

// The adapter leaves the bus: it is no longer listed, its open handle dies (calls
// fail with 4 until FT_Close frees it), bytes on its line are lost. Its serial,
// location and EEPROM stay for a replug. `when` is the wall-clock time of the
// unplug. Caller holds g_lock.
void Unplug(int pos, double when)
{
    AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
    rt.unplugFired = true;
    if (rt.unplugged)
        return;
    rt.unplugged = true;
    rt.unpluggedAtMs = when;
    std::vector<int> &list = g_bench->attached;
    std::vector<int>::iterator it = std::find(list.begin(), list.end(), pos);
    rt.wasAttached = it != list.end();
    rt.unplugIndex = static_cast<size_t>(it - list.begin());
    if (rt.wasAttached)
        list.erase(it);
    if (rt.open) {
        g_slots[rt.handle - HANDLE_BASE - 1].dead = true;
        ReleaseAcrossProcesses(pos);
        rt.open = false;
        rt.handle = 0;
    }
    ResetLine(&rt.line);
    TraceLine(Fmt("UNPLUG adapter=%d", pos));
}

// Back with the same serial, location id and EEPROM, at the list index it left.
// Caller holds g_lock.
void Replug(int pos)
{
    AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
    rt.unplugged = false;
    std::vector<int> &list = g_bench->attached;
    if (rt.wasAttached && std::find(list.begin(), list.end(), pos) == list.end())
        list.insert(list.begin() + static_cast<long>(std::min(rt.unplugIndex, list.size())), pos);
    TraceLine(Fmt("REPLUG adapter=%d", pos));
}

// Carries out the unplugs and replugs whose wall-clock time has come. Nothing
// runs in the background: every entry point looks first. Caller holds g_lock.
void UpdatePlugs()
{
    if (!g_bench->plugTimers)
        return;
    double now = RealMs();
    for (size_t i = 0; i < g_bench->adapters.size(); i++) {
        const AdapterPlan &plan = g_bench->scenario.adapters[i];
        AdapterRuntime &rt = g_bench->adapters[i];
        if (!rt.unplugFired && plan.unplugAtSet && rt.firstOpenMs >= 0 && now >= rt.firstOpenMs + plan.unplugAtMs)
            Unplug(static_cast<int>(i), rt.firstOpenMs + plan.unplugAtMs);
        if (rt.unplugged && plan.replugSet && now >= rt.unpluggedAtMs + plan.replugMs)
            Replug(static_cast<int>(i));
    }
}

// Whether the adapter under this handle has been unplugged (timers included).
bool SlotDead(LONG slot)
{
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    bool dead = g_slots[slot].dead;
    LeaveCriticalSection(&g_lock);
    return dead;
}

// After call number `an` of `entry` on adapter `pos` has answered: the
// adapter's `unplug after` rule. Returns the call's status.
FT_STATUS Answered(int entry, int pos, long an, FT_STATUS status)
{
    const AdapterPlan &plan = g_bench->scenario.adapters[static_cast<size_t>(pos)];
    if (plan.unplugEntry == entry && static_cast<uint32_t>(an) == plan.unplugAfter) {
        EnterCriticalSection(&g_lock);
        if (!g_bench->adapters[static_cast<size_t>(pos)].unplugFired)
            Unplug(pos, RealMs());
        LeaveCriticalSection(&g_lock);
    }
    return status;
}

// The common shape of the simple handle calls: count, check the handle, apply a
// fault, then `body` under the lock.
template <typename Body>
FT_STATUS HandleCall(int entry, FT_HANDLE handle, const std::string &args, Body body,
                     const ReplayArg *replayArgs = nullptr, int replayCount = 0)
{
    EnsureBench();
    int n = CountCall(entry);
    std::string fullArgs = "handle=" + HandleText(handle) + (args.empty() ? "" : " " + args);
    if (ReplayActive())
        return Finish(entry, fullArgs, ReplayStatusCall(entry, handle, replayArgs, replayCount), std::string());
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, fullArgs, FT_INVALID_HANDLE, std::string());
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        // Unplugged: only closing still works, and it frees the handle.
        FT_STATUS dead = FT_IO_ERROR;
        if (entry == VDEV_FT_Close) {
            EnterCriticalSection(&g_lock);
            g_slots[slot].open = false;
            LeaveCriticalSection(&g_lock);
            dead = FT_OK;
        }
        LeaveHandle(slot);
        return Finish(entry, fullArgs, dead, std::string());
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    std::string outputs;
    if (const FaultSpec *f = StatusFault(entry, n, pos, an)) {
        status = f->status;
    } else {
        EnterCriticalSection(&g_lock);
        status = body(slot, &outputs);
        LeaveCriticalSection(&g_lock);
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, fullArgs, status, outputs));
}

// Copies text into a caller's buffer of `size` bytes, cut and NUL-terminated;
// writes nothing beyond the copied text and its NUL.
void CopyBounded(char *dst, size_t size, const std::string &text)
{
    if (size == 0)
        return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// Checks a configuration record the way the library expects it at version 2.
bool RecordValid(int entry, const FT_PROGRAM_DATA *data)
{
    const char *name = vdevEntryNames[entry];
    if (!data) {
        Contract(std::string(name) + " with a null record");
        return false;
    }
    if (data->Signature1 != 0x00000000 || data->Signature2 != 0xFFFFFFFF || data->Version != 2) {
        Contract(Fmt("%s record signature %08lx %08lx version %lu (expected 00000000 ffffffff 2)", name,
                     static_cast<unsigned long>(data->Signature1), static_cast<unsigned long>(data->Signature2),
                     static_cast<unsigned long>(data->Version)));
        return false;
    }
    if (!data->Manufacturer || !data->ManufacturerId || !data->Description || !data->SerialNumber) {
        Contract(std::string(name) + " record with a null string pointer");
        return false;
    }
    return true;
}

void ResetLine(LineState *line)
{
    *line = LineState();
    line->delivery = g_bench->scenario.delivery;
}

// Applies the relist rules of list call n: the attached adapters change right
// after that call has answered, so the program's next detail or open meets the
// new list (an adapter replugged between its list and its open).
void ApplyRelists(int n)
{
    for (const RelistRule &r : g_bench->scenario.relists) {
        if (r.after != static_cast<uint32_t>(n))
            continue;
        std::string order;
        for (int pos : r.order)
            order += (order.empty() ? "" : ",") + std::to_string(pos);
        EnterCriticalSection(&g_lock);
        g_bench->attached.clear();
        for (int pos : r.order) {
            // An adapter unplugged right now comes back at this index when replugged.
            AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
            if (rt.unplugged) {
                rt.wasAttached = true;
                rt.unplugIndex = g_bench->attached.size();
            } else {
                g_bench->attached.push_back(pos);
            }
        }
        LeaveCriticalSection(&g_lock);
        TraceLine(Fmt("RELIST after=%d order=%s", n, order.empty() ? "none" : order.c_str()));
    }
}

FT_STATUS ListAnswer(DWORD *count, int n)
{
    const int entry = VDEV_FT_CreateDeviceInfoList;
    if (!count) {
        Contract("FT_CreateDeviceInfoList with a null count pointer");
        return Finish(entry, "", FT_INVALID_PARAMETER, "");
    }
    if (const FaultSpec *f = StatusFault(entry, n))
        return Finish(entry, "", f->status, "");
    if (g_bench->scenario.listStatus != 0)
        return Finish(entry, "", g_bench->scenario.listStatus, "");
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    DWORD attached = static_cast<DWORD>(g_bench->attached.size());
    LeaveCriticalSection(&g_lock);
    *count = g_bench->scenario.listCountSet ? g_bench->scenario.listCount : attached;
    return Finish(entry, "", FT_OK, Fmt("count=%lu", static_cast<unsigned long>(*count)));
}

// The declared position of the adapter at list index `index` right now, or -1.
// Caller holds g_lock.
int AttachedAt(long long index)
{
    if (index < 0 || static_cast<unsigned long long>(index) >= g_bench->attached.size())
        return -1;
    return g_bench->attached[static_cast<size_t>(index)];
}

}  // namespace

std::string TraceText(const char *p, size_t max)
{
    std::string s;
    for (size_t i = 0; i < max && p[i]; i++)
        s.push_back(p[i] == ' ' ? '_' : p[i]);
    return s.empty() ? std::string("\"\"") : s;
}

void VdevTrace(const std::string &text)
{
    TraceLine(text);
}

// ---- enumeration ----

extern "C" FT_STATUS WINAPI FT_CreateDeviceInfoList(DWORD *count)
{
    EnsureBench();
    int n = CountCall(VDEV_FT_CreateDeviceInfoList);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayList(count, &outputs);
        return Finish(VDEV_FT_CreateDeviceInfoList, "", status, outputs);
    }
    FT_STATUS status = ListAnswer(count, n);
    ApplyRelists(n);
    return status;
}

extern "C" FT_STATUS WINAPI FT_GetDeviceInfoDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id, DWORD *locId,
                                                   void *serialNumber, void *description, FT_HANDLE *handle)
{
    EnsureBench();
    const int entry = VDEV_FT_GetDeviceInfoDetail;
    int n = CountCall(entry);
    std::string args = Fmt("index=%lu", static_cast<unsigned long>(index));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayDetail(index, flags, type, id, locId, serialNumber, description, handle, &outputs);
        return Finish(entry, args, status, outputs);
    }
    if (!flags || !type || !id || !locId || !serialNumber || !description || !handle) {
        Contract("FT_GetDeviceInfoDetail with a null out pointer");
        return Finish(entry, args, FT_INVALID_PARAMETER, "");
    }
    if (const FaultSpec *f = StatusFault(entry, n))
        return Finish(entry, args, f->status, "");
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    int pos = AttachedAt(index);
    LeaveCriticalSection(&g_lock);
    if (pos < 0)
        return Finish(entry, args, FT_DEVICE_NOT_FOUND, "");
    long an = CountAdapterCall(entry, pos);
    if (const FaultSpec *f = StatusFault(entry, n, pos, an))
        return Answered(entry, pos, an, Finish(entry, args, f->status, ""));
    const AdapterPlan &plan = g_bench->scenario.adapters[static_cast<size_t>(pos)];
    if (plan.detailFail)
        return Answered(entry, pos, an, Finish(entry, args, plan.detailFail, ""));
    EnterCriticalSection(&g_lock);
    const AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
    *flags = plan.flags | (rt.open || plan.busy || OpenElsewhere(pos) ? 1u : 0u);
    *type = plan.type;
    *id = plan.id;
    *locId = plan.locId;
    *handle = rt.open ? reinterpret_cast<FT_HANDLE>(rt.handle) : nullptr;
    LeaveCriticalSection(&g_lock);
    // The program's buffers are 32 and 96 bytes; a "fill" adapter uses every byte
    // and leaves no NUL, to prove the caller does not read past them.
    char *serial = static_cast<char *>(serialNumber);
    char *desc = static_cast<char *>(description);
    if (plan.serialFill)
        std::memset(serial, 'S', 32);
    else
        CopyBounded(serial, 32, plan.serial);
    if (plan.descriptionFill)
        std::memset(desc, 'D', 96);
    else
        CopyBounded(desc, 96, plan.description);
    return Answered(entry, pos, an,
                    Finish(entry, args, FT_OK,
                           Fmt("flags=0x%lx type=%lu id=0x%08lx loc=0x%lx serial=%s description=%s",
                               static_cast<unsigned long>(*flags), static_cast<unsigned long>(*type),
                               static_cast<unsigned long>(*id), static_cast<unsigned long>(*locId),
                               TraceText(serial, 32).c_str(), TraceText(desc, 96).c_str())));
}

// ---- opening and closing ----

extern "C" FT_STATUS WINAPI FT_Open(int deviceNumber, FT_HANDLE *handle)
{
    EnsureBench();
    const int entry = VDEV_FT_Open;
    int n = CountCall(entry);
    std::string args = Fmt("index=%d", deviceNumber);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayOpen(deviceNumber, handle, &outputs);
        return Finish(entry, args, status, outputs);
    }
    if (!handle) {
        Contract("FT_Open with a null handle pointer");
        return Finish(entry, args, FT_INVALID_PARAMETER, "");
    }
    if (const FaultSpec *f = StatusFault(entry, n))
        return Finish(entry, args, f->status, "");
    EnterCriticalSection(&g_lock);
    UpdatePlugs();
    int pos = AttachedAt(deviceNumber);
    LeaveCriticalSection(&g_lock);
    if (pos < 0)
        return Finish(entry, args, FT_DEVICE_NOT_FOUND, "");
    long an = CountAdapterCall(entry, pos);
    if (const FaultSpec *f = StatusFault(entry, n, pos, an))
        return Answered(entry, pos, an, Finish(entry, args, f->status, ""));
    const AdapterPlan &plan = g_bench->scenario.adapters[static_cast<size_t>(pos)];
    if (plan.openFail)
        return Answered(entry, pos, an, Finish(entry, args, plan.openFail, ""));
    if (plan.busy) {
        TraceLine(Fmt("BUSY adapter=%d", pos));
        return Answered(entry, pos, an, Finish(entry, args, FT_DEVICE_NOT_OPENED, ""));
    }
    if (plan.openNull) {
        *handle = nullptr;
        return Answered(entry, pos, an, Finish(entry, args, FT_OK, "handle=0x0"));
    }
    EnterCriticalSection(&g_lock);
    AdapterRuntime &rt = g_bench->adapters[static_cast<size_t>(pos)];
    FT_STATUS status = FT_OK;
    bool heldElsewhere = false;
    if (rt.open) {
        status = FT_DEVICE_NOT_OPENED;  // the driver refuses a second open, as for a device in use
    } else if (g_slotCount >= MAX_HANDLES) {
        status = FT_INSUFFICIENT_RESOURCES;
    } else if (!ClaimAcrossProcesses(pos)) {
        status = FT_DEVICE_NOT_OPENED;  // the same for a device another process has open
        heldElsewhere = true;
    } else {
        RefreshEeprom(pos);
        LONG slot = g_slotCount++;
        g_slots[slot].adapter = pos;
        g_slots[slot].open = true;
        g_slots[slot].dead = false;
        g_slots[slot].inUse = 0;
        if (rt.firstOpenMs < 0)
            rt.firstOpenMs = RealMs();
        rt.open = true;
        rt.handle = HANDLE_BASE + static_cast<uintptr_t>(slot) + 1;
        ResetLine(&rt.line);
        rt.line.lineFreeAt = SimNow();
        *handle = reinterpret_cast<FT_HANDLE>(rt.handle);
    }
    LeaveCriticalSection(&g_lock);
    if (heldElsewhere)
        TraceLine(Fmt("HELD adapter=%d", pos));
    if (status != FT_OK)
        return Answered(entry, pos, an, Finish(entry, args, status, ""));
    // Name the adapter reached: after a replug the index may lead elsewhere.
    std::string serial = plan.serialFill ? std::string(32, 'S') : plan.serial;
    return Answered(entry, pos, an,
                    Finish(entry, args, FT_OK,
                           "handle=" + HandleText(*handle) +
                               Fmt(" serial=%s loc=0x%lx", TraceText(serial.c_str(), 32).c_str(),
                                   static_cast<unsigned long>(plan.locId))));
}

extern "C" FT_STATUS WINAPI FT_Close(FT_HANDLE handle)
{
    return HandleCall(VDEV_FT_Close, handle, "", [](LONG slot, std::string *) {
        AdapterRuntime &rt = AdapterOf(slot);
        ReleaseAcrossProcesses(g_slots[slot].adapter);
        g_slots[slot].open = false;
        rt.open = false;
        rt.handle = 0;
        ResetLine(&rt.line);
        return FT_OK;
    });
}

// ---- port settings ----

extern "C" FT_STATUS WINAPI FT_SetBaudRate(FT_HANDLE handle, ULONG baud)
{
    const ReplayArg replay[] = {{"baud", baud}};
    return HandleCall(VDEV_FT_SetBaudRate, handle, Fmt("baud=%lu", static_cast<unsigned long>(baud)),
                      [baud](LONG slot, std::string *) {
                          // The FT232R's divisors reach from 183 baud to 3 Mbaud.
                          if (baud < 183 || baud > 3000000)
                              return static_cast<FT_STATUS>(FT_INVALID_BAUD_RATE);
                          AdapterOf(slot).line.baud = baud;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 1);
}

extern "C" FT_STATUS WINAPI FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity)
{
    const ReplayArg replay[] = {{"bits", wordLength}, {"stop", stopBits}, {"parity", parity}};
    return HandleCall(VDEV_FT_SetDataCharacteristics, handle,
                      Fmt("bits=%u stop=%u parity=%u", wordLength, stopBits, parity),
                      [wordLength, stopBits, parity](LONG slot, std::string *) {
                          if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
                              return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
                          // start bit + data bits + parity bit + stop bits
                          AdapterOf(slot).line.bitsPerByte = 1 + wordLength + (parity ? 1 : 0) + (stopBits == 2 ? 2 : 1);
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 3);
}

extern "C" FT_STATUS WINAPI FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff)
{
    const ReplayArg replay[] = {{"flow", flowControl}, {"xon", xon}, {"xoff", xoff}};
    return HandleCall(VDEV_FT_SetFlowControl, handle, Fmt("flow=0x%x xon=%u xoff=%u", flowControl, xon, xoff),
                      [](LONG, std::string *) { return static_cast<FT_STATUS>(FT_OK); }, replay, 3);
}

extern "C" FT_STATUS WINAPI FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs)
{
    const ReplayArg replay[] = {{"read", readTimeoutMs}, {"write", writeTimeoutMs}};
    return HandleCall(VDEV_FT_SetTimeouts, handle,
                      Fmt("read=%lu write=%lu", static_cast<unsigned long>(readTimeoutMs),
                          static_cast<unsigned long>(writeTimeoutMs)),
                      [readTimeoutMs, writeTimeoutMs](LONG slot, std::string *) {
                          AdapterOf(slot).line.readTimeoutMs = readTimeoutMs;
                          AdapterOf(slot).line.writeTimeoutMs = writeTimeoutMs;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 2);
}

extern "C" FT_STATUS WINAPI FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize)
{
    const ReplayArg replay[] = {{"in", inTransferSize}, {"out", outTransferSize}};
    return HandleCall(VDEV_FT_SetUSBParameters, handle,
                      Fmt("in=%lu out=%lu", static_cast<unsigned long>(inTransferSize),
                          static_cast<unsigned long>(outTransferSize)),
                      [inTransferSize](LONG slot, std::string *) {
                          // The IN size must be a multiple of 64 from 64 to 64 KiB.
                          if (inTransferSize < 64 || inTransferSize > 65536 || inTransferSize % 64 != 0)
                              return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
                          AdapterOf(slot).line.inTransferBytes = inTransferSize;
                          return static_cast<FT_STATUS>(FT_OK);
                      }, replay, 2);
}

extern "C" FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE handle, UCHAR latencyMs)
{
    const ReplayArg replay[] = {{"ms", latencyMs}};
    return HandleCall(VDEV_FT_SetLatencyTimer, handle, Fmt("latency=%u", latencyMs), [latencyMs](LONG slot, std::string *) {
        // Some adapters refuse the shortest timers; the old setting stays.
        int min = PlanOf(slot).latencyMin;
        if (latencyMs < min) {
            TraceLine(Fmt("LATENCY adapter=%d refused=%u min=%d", g_slots[slot].adapter, latencyMs, min));
            return static_cast<FT_STATUS>(FT_INVALID_PARAMETER);
        }
        AdapterOf(slot).line.latencyMs = latencyMs;
        return static_cast<FT_STATUS>(FT_OK);
    }, replay, 1);
}

extern "C" FT_STATUS WINAPI FT_Purge(FT_HANDLE handle, ULONG mask)
{
    const ReplayArg replay[] = {{"mask", mask}};
    return HandleCall(VDEV_FT_Purge, handle, Fmt("mask=%lu", static_cast<unsigned long>(mask)), [mask](LONG slot, std::string *) {
        PurgeLine(&AdapterOf(slot).line, mask, SimNow());
        return static_cast<FT_STATUS>(FT_OK);
    }, replay, 1);
}

// ---- data ----

extern "C" FT_STATUS WINAPI FT_Write(FT_HANDLE handle, void *buffer, DWORD bytesToWrite, DWORD *bytesWritten)
{
    EnsureBench();
    const int entry = VDEV_FT_Write;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle) + Fmt(" count=%lu", static_cast<unsigned long>(bytesToWrite));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayWrite(handle, buffer, bytesToWrite, bytesWritten, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD accepted = 0;
    if (!bytesWritten || (!buffer && bytesToWrite > 0)) {
        Contract("FT_Write with a null buffer or out pointer");
        status = FT_INVALID_PARAMETER;
    } else {
        if (bytesToWrite > PLAUSIBLE_TRANSFER)
            Contract(Fmt("FT_Write count %lu larger than plausible", static_cast<unsigned long>(bytesToWrite)));
        const FaultSpec *f = FaultFor(entry, n, pos, an);
        if (f && f->kind == FAULT_STATUS) {
            status = f->status;
        } else {
            DWORD want = bytesToWrite;
            if (f && f->kind == FAULT_SHORT && want > 0) {
                DWORD cut = f->bytes ? f->bytes : want / 2;
                want = cut < want ? cut : want - 1;
            }
            EnterCriticalSection(&g_lock);
            AdapterRuntime &rt = AdapterOf(slot);
            double now = SimNow();
            double bt = ByteTimeMs(rt.line, g_instant);
            double drainedAt = now;
            if (bt > 0)
                drainedAt = std::max(now, std::max(now, rt.line.lineFreeAt) + want * bt - 128 * bt);
            double until = drainedAt;
            accepted = want;
            if (rt.line.writeTimeoutMs > 0 && !g_instant && drainedAt > now + rt.line.writeTimeoutMs) {
                until = now + rt.line.writeTimeoutMs;
                accepted = AcceptedBy(rt.line, want, now, until, g_instant);
            }
            TransmitBytes(&rt.line, PlanOf(slot), static_cast<const uint8_t *>(buffer), accepted, now, g_instant);
            LeaveCriticalSection(&g_lock);
            if (!g_instant)
                SleepUntilSim(until);
            if (SlotDead(slot)) {
                status = FT_IO_ERROR;  // unplugged while the bytes drained
                accepted = 0;
            } else {
                *bytesWritten = accepted;
                if (f && f->kind == FAULT_OVER)
                    *bytesWritten = accepted = OverCount(*f, bytesToWrite);
            }
        }
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("written=%lu", static_cast<unsigned long>(accepted))));
}

extern "C" FT_STATUS WINAPI FT_Read(FT_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned)
{
    EnsureBench();
    const int entry = VDEV_FT_Read;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle) + Fmt(" count=%lu", static_cast<unsigned long>(bytesToRead));
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayRead(handle, buffer, bytesToRead, bytesReturned, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD got = 0;
    const FaultSpec *f = nullptr;
    if (!bytesReturned || (!buffer && bytesToRead > 0)) {
        Contract("FT_Read with a null buffer or out pointer");
        status = FT_INVALID_PARAMETER;
    } else if ((f = FaultFor(entry, n, pos, an)) != nullptr && f->kind == FAULT_STATUS) {
        status = f->status;
    } else {
        if (bytesToRead > PLAUSIBLE_TRANSFER)
            Contract(Fmt("FT_Read count %lu larger than plausible", static_cast<unsigned long>(bytesToRead)));
        EnterCriticalSection(&g_lock);
        AdapterRuntime &rt = AdapterOf(slot);
        double start = SimNow();
        ULONG timeout = rt.line.readTimeoutMs;
        double deadline = timeout == 0 ? -1 : start + timeout;
        bool cut = false;
        for (;;) {
            UpdatePlugs();
            if (g_slots[slot].dead) {
                cut = true;  // unplugged while waiting
                break;
            }
            double now = SimNow();
            DeliverPackets(&rt.line, now, g_instant);
            if (rt.line.rxQueue.size() >= bytesToRead || g_instant || (deadline >= 0 && now >= deadline))
                break;
            // Wait for the next packet, the deadline, or (with nothing in flight and
            // no deadline) a little while, in case another thread writes.
            double next = NextDelivery(rt.line, g_instant);
            double until = next >= 0 ? next : now + 10 * g_speed;
            if (deadline >= 0 && until > deadline)
                until = deadline;
            LeaveCriticalSection(&g_lock);
            SleepUntilSim(until);
            EnterCriticalSection(&g_lock);
        }
        if (!cut) {
            got = static_cast<DWORD>(rt.line.rxQueue.size() < bytesToRead ? rt.line.rxQueue.size() : bytesToRead);
            uint8_t *dst = static_cast<uint8_t *>(buffer);
            for (DWORD i = 0; i < got; i++) {
                dst[i] = rt.line.rxQueue.front();
                rt.line.rxQueue.pop_front();
            }
        }
        LeaveCriticalSection(&g_lock);
        if (cut) {
            status = FT_IO_ERROR;
        } else {
            *bytesReturned = got;
            // Only `got` bytes were stored; the claim goes beyond what was asked.
            if (f && f->kind == FAULT_OVER)
                *bytesReturned = got = OverCount(*f, bytesToRead);
        }
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("read=%lu", static_cast<unsigned long>(got))));
}

extern "C" FT_STATUS WINAPI FT_GetQueueStatus(FT_HANDLE handle, DWORD *bytesInQueue)
{
    EnsureBench();
    const int entry = VDEV_FT_GetQueueStatus;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayQueueStatus(handle, bytesInQueue, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    DWORD queued = 0;
    const FaultSpec *f = bytesInQueue ? FaultFor(entry, n, pos, an) : nullptr;
    if (!bytesInQueue) {
        Contract("FT_GetQueueStatus with a null out pointer");
        status = FT_INVALID_PARAMETER;
    } else if (f && f->kind == FAULT_STATUS) {
        status = f->status;
    } else {
        EnterCriticalSection(&g_lock);
        LineState &line = AdapterOf(slot).line;
        DeliverPackets(&line, SimNow(), g_instant);
        queued = static_cast<DWORD>(line.rxQueue.size());
        LeaveCriticalSection(&g_lock);
        if (f && f->kind == FAULT_OVER)
            queued = OverCount(*f, queued);
        *bytesInQueue = queued;
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("queued=%lu", static_cast<unsigned long>(queued))));
}

// ---- RTS# ----

static FT_STATUS DriveRts(int entry, FT_HANDLE handle, bool low)
{
    return HandleCall(entry, handle, "", [handle, low](LONG slot, std::string *) {
        AdapterRuntime &rt = AdapterOf(slot);
        if (rt.rtsLow != low) {
            rt.rtsLow = low;
            TraceLine("RTS " + HandleText(handle) + (low ? " LOW" : " HIGH"));
        }
        return static_cast<FT_STATUS>(FT_OK);
    });
}

extern "C" FT_STATUS WINAPI FT_SetRts(FT_HANDLE handle)
{
    return DriveRts(VDEV_FT_SetRts, handle, true);
}

extern "C" FT_STATUS WINAPI FT_ClrRts(FT_HANDLE handle)
{
    return DriveRts(VDEV_FT_ClrRts, handle, false);
}

// ---- configuration EEPROM ----

extern "C" FT_STATUS WINAPI FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA *data)
{
    EnsureBench();
    const int entry = VDEV_FT_EE_Read;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle);
    if (ReplayActive()) {
        std::string outputs;
        FT_STATUS status = ReplayEeRead(handle, data, &outputs);
        return Finish(entry, args, status, outputs);
    }
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    int maxPower = -1;
    if (!RecordValid(entry, data)) {
        status = FT_INVALID_PARAMETER;
    } else if (const FaultSpec *f = StatusFault(entry, n, pos, an)) {
        status = f->status;
    } else {
        EnterCriticalSection(&g_lock);
        DWORD readMs = PlanOf(slot).eepromReadMs;
        LeaveCriticalSection(&g_lock);
        // Wall-clock, like eeprom-ms: lets a test hold a worker inside the read.
        if (readMs)
            Sleep(readMs);
        EnterCriticalSection(&g_lock);
        UpdatePlugs();
        AdapterRuntime &rt = AdapterOf(slot);
        const AdapterPlan &plan = PlanOf(slot);
        uint32_t readNo = ++rt.eeReads;
        bool fail = false;
        for (uint32_t k : plan.eeReadFail)
            fail = fail || k == readNo;
        if (g_slots[slot].dead) {
            status = FT_IO_ERROR;  // unplugged during the read
        } else if (fail) {
            status = FT_EEPROM_READ_FAILED;
        } else {
            // Vendor and product id, then everything from MaxPower through the 232R
            // group (byte 102). The signature words, the caller's string pointers
            // and anything from byte 103 on stay as the caller left them.
            uint8_t *rec = reinterpret_cast<uint8_t *>(data);
            std::memcpy(rec + 12, rt.ee.record + 12, 4);
            std::memcpy(rec + 48, rt.ee.record + 48, 55);
            char *dst[EE_STRING_COUNT] = {data->Manufacturer, data->ManufacturerId, data->Description, data->SerialNumber};
            for (int i = 0; i < EE_STRING_COUNT; i++)
                CopyBounded(dst[i], eeStringBufferSizes[i], rt.ee.strings[i]);
            maxPower = EepromMaxPower(rt.ee);
            // A library that writes a longer record than version 2's, to show
            // whether the caller's storage holds it.
            if (g_bench->scenario.eeReadLong)
                std::memset(rec + EE_RECORD_BYTES, 0xA5, EE_LONG_RECORD_BYTES - EE_RECORD_BYTES);
        }
        LeaveCriticalSection(&g_lock);
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, Fmt("maxpower=%d", maxPower)));
}

extern "C" FT_STATUS WINAPI FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA *data)
{
    EnsureBench();
    const int entry = VDEV_FT_EE_Program;
    int n = CountCall(entry);
    std::string args = "handle=" + HandleText(handle);
    if (data)
        args += Fmt(" maxpower=%u", data->MaxPower);
    if (ReplayActive())
        return Finish(entry, args, ReplayEeProgram(handle, data), "");
    LONG slot = EnterHandle(entry, handle);
    if (slot < 0)
        return Finish(entry, args, FT_INVALID_HANDLE, "");
    int pos = g_slots[slot].adapter;
    if (SlotDead(slot)) {
        LeaveHandle(slot);
        return Finish(entry, args, FT_IO_ERROR, "");  // unplugged
    }
    long an = CountAdapterCall(entry, pos);
    FT_STATUS status = FT_OK;
    if (!RecordValid(entry, data)) {
        status = FT_INVALID_PARAMETER;
    } else if (const FaultSpec *f = StatusFault(entry, n, pos, an)) {
        status = f->status;
    } else {
        // Take what the caller sends now: the caller's buffers are only borrowed
        // for the length of the call.
        EepromImage incoming;
        const uint8_t *rec = reinterpret_cast<const uint8_t *>(data);
        std::memset(incoming.record, 0, sizeof incoming.record);
        std::memcpy(incoming.record + 12, rec + 12, 4);
        std::memcpy(incoming.record + 48, rec + 48, 55);
        const char *src[EE_STRING_COUNT] = {data->Manufacturer, data->ManufacturerId, data->Description, data->SerialNumber};
        for (int i = 0; i < EE_STRING_COUNT; i++) {
            size_t len = 0;
            while (len < eeStringBufferSizes[i] - 1 && src[i][len])
                len++;
            incoming.strings[i].assign(src[i], len);
        }
        EnterCriticalSection(&g_lock);
        const AdapterPlan &plan = PlanOf(slot);
        DWORD ms = plan.eepromMs;
        LeaveCriticalSection(&g_lock);
        // Wall-clock time, not divided by the speed factor: tests use it to hold a
        // worker inside the EEPROM write.
        if (ms)
            Sleep(ms);
        EnterCriticalSection(&g_lock);
        UpdatePlugs();
        if (g_slots[slot].dead) {
            status = FT_IO_ERROR;  // the unplug cut the program: nothing is stored
        } else {
            AdapterRuntime &rt = AdapterOf(slot);
            bool store = false, alter = false;
            switch (plan.eepromMode) {
            case EE_WRITABLE:
                store = true;
                rt.lastProgramOk = true;
                break;
            case EE_FIXED:
                rt.lastProgramOk = true;
                break;
            case EE_REFUSE:
                status = plan.eepromStatus;
                rt.lastProgramOk = false;
                break;
            case EE_RESTORE_FAIL:
                if (rt.lastProgramOk) {
                    status = plan.eepromStatus;
                    rt.lastProgramOk = false;
                } else {
                    store = true;
                    rt.lastProgramOk = true;
                }
                break;
            case EE_FIRST_FAIL_APPLIES:
                // The write went through but the library reported a failure: a caller
                // that trusts the status believes the EEPROM still holds the old data.
                store = true;
                rt.lastProgramOk = rt.eePrograms > 0;
                if (rt.eePrograms == 0) {
                    status = plan.eepromStatus;
                    TraceLine(Fmt("STORED adapter=%d status=%lu", pos, static_cast<unsigned long>(status)));
                }
                break;
            case EE_RESTORE_ALTERS:
                store = true;
                alter = rt.lastProgramOk;
                rt.lastProgramOk = true;
                break;
            }
            rt.eePrograms++;
            if (store) {
                if (incoming.strings[3].empty()) {
                    // The real library makes up a serial rather than store none.
                    incoming.strings[3] = Fmt("VQG%05u", static_cast<unsigned>(++g_bench->generatedSerials % 100000));
                    TraceLine(Fmt("SERIAL adapter=%d generated=%s", pos, incoming.strings[3].c_str()));
                }
                if (alter) {
                    // The second write of a pair lands one off in the product id.
                    const size_t at = offsetof(FT_PROGRAM_DATA, ProductId);
                    WORD pid = 0;
                    std::memcpy(&pid, incoming.record + at, sizeof pid);
                    pid = static_cast<WORD>(pid + 1);
                    std::memcpy(incoming.record + at, &pid, sizeof pid);
                    TraceLine(Fmt("ALTER adapter=%d productid=0x%04x", pos, pid));
                }
                rt.ee = incoming;
            }
            WriteStateFile(pos);
        }
        LeaveCriticalSection(&g_lock);
    }
    LeaveHandle(slot);
    return Answered(entry, pos, an, Finish(entry, args, status, ""));
}

// ---- load and unload ----

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        QueryPerformanceFrequency(&g_qpcFreq);
        QueryPerformanceCounter(&g_qpcStart);
        InitializeCriticalSection(&g_lock);
        InitializeCriticalSection(&g_traceLock);
        g_locksReady = true;
    } else if (reason == DLL_PROCESS_DETACH && g_locksReady) {
        // At process exit other threads are gone, possibly holding a lock: only try.
        if (g_trace != INVALID_HANDLE_VALUE && TryEnterCriticalSection(&g_traceLock)) {
            char stopped[600];
            size_t stoppedLen = ReplayStoppedText(stopped, sizeof stopped);
            if (stoppedLen > 0) {
                LARGE_INTEGER at;
                QueryPerformanceCounter(&at);
                char line[700];
                int len = std::snprintf(line, sizeof line, "%.3f 0x%lx %.*s\n",
                                        static_cast<double>(at.QuadPart - g_qpcStart.QuadPart) * 1000.0 /
                                            static_cast<double>(g_qpcFreq.QuadPart),
                                        static_cast<unsigned long>(GetCurrentThreadId()), static_cast<int>(stoppedLen),
                                        stopped);
                DWORD written = 0;
                if (len > 0)
                    WriteFile(g_trace, line, static_cast<DWORD>(len < static_cast<int>(sizeof line) ? len : sizeof line - 1),
                              &written, nullptr);
            }
            LONG open = 0;
            for (LONG i = 0; i < g_slotCount; i++)
                open += g_slots[i].open ? 1 : 0;
            char line[96];
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            double ms = static_cast<double>(now.QuadPart - g_qpcStart.QuadPart) * 1000.0 /
                        static_cast<double>(g_qpcFreq.QuadPart);
            int len = std::snprintf(line, sizeof line, "%.3f 0x%lx UNLOAD open=%ld\n", ms,
                                    static_cast<unsigned long>(GetCurrentThreadId()), static_cast<long>(open));
            DWORD written = 0;
            if (len > 0)
                WriteFile(g_trace, line, static_cast<DWORD>(len), &written, nullptr);
            LeaveCriticalSection(&g_traceLock);
        }
        if (g_trace != INVALID_HANDLE_VALUE)
            CloseHandle(g_trace);
        g_trace = INVALID_HANDLE_VALUE;
        // Closing the lock file releases every adapter this load still had open.
        if (g_lockFile != INVALID_HANDLE_VALUE)
            CloseHandle(g_lockFile);
        g_lockFile = INVALID_HANDLE_VALUE;
        if (!reserved) {
            // FreeLibrary: the process goes on, so give back what this load took.
            delete g_bench;
            g_bench = nullptr;
            ReplayFree();
            DeleteCriticalSection(&g_lock);
            DeleteCriticalSection(&g_traceLock);
            g_locksReady = false;
        }
    }
    return TRUE;
}
