// Runs velquor-cli.exe as a production line would: a command line, an
// environment, its standard output and error captured in files, its exit code.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/drive.h"

struct CliProcess {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::wstring outPath;
    std::wstring errPath;
};

struct CliRun {
    bool finished = false;
    DWORD code = 0xFFFFFFFFu;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Starts exeDir\velquor-cli.exe with args (after the program name) in workDir
// (exeDir when empty); its output goes to files in scratchDir. flags are added to
// the process creation flags.
bool StartCli(const std::wstring &exeDir, const std::wstring &args, const EnvList &env,
              const std::wstring &scratchDir, CliProcess *out, DWORD flags = 0,
              const std::wstring &workDir = std::wstring());
// Waits for it to end (false after timeoutMs) and reads what it wrote.
CliRun WaitCli(CliProcess *p, DWORD timeoutMs);
// StartCli + WaitCli with BinDir() as the exe folder.
CliRun RunCli(const std::wstring &args, const EnvList &env, const std::wstring &scratchDir,
              DWORD timeoutMs = 180000);
// The velquor-cli processes whose parent is the given process (its test processes).
std::vector<DWORD> CliChildrenOf(DWORD parent);
// velquor-cli ended as a task manager would while its one test process runs
// on, which is then waited for (and ended at the limit, so that no process
// outlives its test).
struct OrphanEnd {
    size_t children = 0;  // its test processes when it was killed: unless 1, nothing was done
    bool opened = false;  // the test process could be watched
    bool ended = false;   // it ended by itself within the limit
    DWORD code = 0;       // its exit code
    CliRun parent;        // what velquor-cli wrote before it was killed
};
OrphanEnd KillParentOfTheTestProcess(CliProcess *p, DWORD waitMs);
// Whether the process has a module of that name loaded (case ignored).
bool ModuleLoadedIn(DWORD pid, const wchar_t *name);

// A path in double quotes, for a command line.
std::wstring Quote(const std::wstring &path);
// The names in a folder (without . and ..), sorted.
std::vector<std::string> FilesIn(const std::wstring &dir);
// The text of the first log file in a log folder, empty when there is none.
std::string FirstLogIn(const std::wstring &logs);
// A file held open, shared with nobody, as another program (a spreadsheet) may
// hold a record file: retried until it opens; INVALID_HANDLE_VALUE after timeoutMs.
HANDLE HoldUnshared(const std::wstring &path, DWORD timeoutMs);
// A record file's record lock, held as another station's appender holds it for
// a moment: every appender's write of a record then waits. nullptr when it
// cannot be taken.
HANDLE HoldRecordLock(const std::wstring &path);
