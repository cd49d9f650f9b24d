// A test process killed at a chosen driver call, and a driver call that never
// returns. Several processes load the library with one scenario (a program and
// the processes it starts); a rule fires in the first of them to reach its call
// only, so that the process that cleans up after the killed one (reading and
// writing the same adapter) is not killed in turn. Which process fired it is
// kept as a marker file beside the scenario, created with CREATE_NEW.
#include <windows.h>

#include <string>

#include "vdev/vdev_internal.h"

enum : UINT { KILLED_EXIT_CODE = 9 };

// True for the one process that creates the rule's marker; with no scenario file
// (no marker possible) every process fires it.
static bool FirstToFire(int pos, const wchar_t *kind)
{
    wchar_t scenario[1024];
    DWORD n = GetEnvironmentVariableW(L"VQ_VDEV_SCENARIO", scenario, 1024);
    if (n == 0 || n >= 1024)
        return true;
    std::wstring marker = std::wstring(scenario) + L".fired-" + std::to_wstring(pos) + L"-" + kind;
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

void ProcessFaultAfterCall(const AdapterPlan &plan, int pos, int entry, long an)
{
    uint32_t call = static_cast<uint32_t>(an);
    if (plan.exitEntry == entry && plan.exitAfter == call && FirstToFire(pos, L"exit")) {
        VdevTrace("EXIT adapter=" + std::to_string(pos) + " entry=" + vdevEntryNames[entry]);
        TerminateProcess(GetCurrentProcess(), KILLED_EXIT_CODE);
    }
    if (plan.hangEntry == entry && plan.hangAfter == call && FirstToFire(pos, L"hang")) {
        VdevTrace("HANG adapter=" + std::to_string(pos) + " entry=" + vdevEntryNames[entry]);
        for (;;)
            Sleep(INFINITE);
    }
}
