// The run's record made ready, and the one path helper both the listing and the
// children use, below the parent's other files: no file of the parent calls back
// into another that calls it.
#include <windows.h>

#include <cwchar>

#include "common/wtext.h"
#include "console/parent_run.h"

// The no-progress limit. Tests of a stuck driver shorten it through
// VELQUOR_TEST_NO_PROGRESS_MS, a name no setting of a line or a technician uses;
// only a value from 1000 to 60000 is taken, so it can shorten the wait and never
// lengthen or disable it.
static DWORD NoProgressLimit()
{
    wchar_t text[16];
    DWORD n = GetEnvironmentVariableW(L"VELQUOR_TEST_NO_PROGRESS_MS", text, 16);
    if (n == 0 || n >= 16)
        return NO_PROGRESS_LIMIT_MS;
    wchar_t *end = nullptr;
    unsigned long ms = wcstoul(text, &end, 10);
    if (!end || *end || ms < 1000 || ms > NO_PROGRESS_LIMIT_MS)
        return NO_PROGRESS_LIMIT_MS;
    return static_cast<DWORD>(ms);
}

void BeginRun(CliRun *run)
{
    run->noProgressLimitMs = NoProgressLimit();
    InitializeSRWLock(&run->rescueLock);
    for (int i = 0; i < MAX_CHILDREN; i++)
        run->slots[i].run = run;
}

// DIR\name, or false when it does not fit.
bool TracePath(const CliOptions &o, const wchar_t *name, wchar_t *path)
{
    path[0] = L'\0';
    TextAppend(path, CLI_PATH_UNITS, o.traceDir);
    TextAppend(path, CLI_PATH_UNITS, L"\\");
    size_t used = wcslen(path);
    TextAppend(path, CLI_PATH_UNITS, name);
    return wcslen(path) == used + wcslen(name);
}
