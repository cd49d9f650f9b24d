// The library's own trace: one line per call with its arguments and what it
// answered, and the CONTRACT, FAULT and event lines, each written whole even
// when several threads or processes append to the same file.
#include "vdev/bench.h"

namespace {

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

}  // namespace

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
