// The run's record made ready, and the one path helper both the listing and the
// children use, below the parent's other files: no file of the parent calls back
// into another that calls it.
#include <windows.h>

#include <cwchar>

#include "common/wtext.h"
#include "console/parent_run.h"
#include "core/change_watch.h"

void BeginRun(CliRun *run)
{
    // The limit the test processes use too: a test of a stuck driver may
    // shorten it, never lengthen or disable it (core/change_watch.h).
    run->noProgressLimitMs = ChangeStallLimitMs();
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
