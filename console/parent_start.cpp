// The start of an adapter's test process: its command line, and the process
// made with exactly its own handles (its pipes, the session guard's block), its
// reader thread started on its output (console/parent_lines.cpp).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/wtext.h"
#include "console/options.h"
#include "console/parent_lines.h"
#include "console/parent_run.h"
#include "console/parent_start.h"
#include "console/protocol.h"
#include "records/io.h"

// Starts the child with exactly its own handles inherited: its standard handles
// and the session guard. Inheritance on its own would hand it every inheritable
// handle of this process too, this process's own standard handles among them: a
// controller reading velquor-cli through a pipe would then wait for the last
// child, long after velquor-cli ended. Without the handle list the child is not
// started at all. A process group of its own: Ctrl+C reaches the children only as
// the parent's cancel, which they handle the way closing the window is handled.
// No console of its own either: the child talks through its pipes, and a hidden
// console is one more process (a console host) started for every adapter.
static BOOL CreateChildProcess(const CliRun *run, const wchar_t *exe, wchar_t *cmd, HANDLE in,
                               HANDLE out, HANDLE err, PROCESS_INFORMATION *pi)
{
    HANDLE own[5] = {in, out};
    DWORD ownCount = 2;
    if (err)
        own[ownCount++] = err;
    if (run->guardMapping) {
        own[ownCount++] = run->guardMapping;
        own[ownCount++] = run->guardWake;  // the session window's, named in the block
    }
    alignas(16) unsigned char attributeStore[256];
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore);
    SIZE_T attributeBytes = sizeof attributeStore;
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes))
        return FALSE;
    BOOL started = FALSE;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own,
                                  ownCount * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
        si.lpAttributeList = attributes;
        started = CreateProcessW(exe, cmd, nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &si.StartupInfo, pi);
    }
    DeleteProcThreadAttributeList(attributes);
    return started;
}

// A twin's place in the driver's list, which its files are named by as its
// test process finds it by; -1 for an adapter without twins.
static int64_t TwinIndex(const ChildSlot *slot)
{
    return slot->twins.count > 1 ? static_cast<int64_t>(slot->device.driverIndex) : -1;
}

// The child's command line for this slot into cmd (CMD_UNITS), and the log
// file its record names. False when it does not fit: the system takes no more.
bool BuildChildCommand(ChildSlot *slot, const CliOptions &o, const wchar_t *exe, wchar_t *cmd)
{
    cmd[0] = L'\0';
    wchar_t loc[16] = L"0x";
    TextAppendHex(loc, 16, slot->device.locId, 8);
    wchar_t serial[DEVICE_SERIAL_BYTES + 1];
    ConvertDriverText(slot->device.serial, DEVICE_SERIAL_BYTES, serial, DEVICE_SERIAL_BYTES + 1);
    const wchar_t *sizeName = CliSizeName(o.size);
    int ok = AppendQuotedArg(cmd, CMD_UNITS, exe) && AppendQuotedArg(cmd, CMD_UNITS, L"__child") &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--loc") && AppendQuotedArg(cmd, CMD_UNITS, loc) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--serial") && AppendQuotedArg(cmd, CMD_UNITS, serial) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--size") && AppendQuotedArg(cmd, CMD_UNITS, sizeName) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--pattern") &&
             AppendQuotedArg(cmd, CMD_UNITS, CliPatternName(o.pattern));
    // The record files, for a child whose parent is gone to write its own record.
    if (o.csvPath[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--csv") && AppendQuotedArg(cmd, CMD_UNITS, o.csvPath);
    if (o.jsonPath[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--json") &&
             AppendQuotedArg(cmd, CMD_UNITS, o.jsonPath);
    // The record a child may have to write itself names the same lot and station.
    if (o.lot[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--lot") && AppendQuotedArg(cmd, CMD_UNITS, o.lot);
    if (o.station[0])
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--station") &&
             AppendQuotedArg(cmd, CMD_UNITS, o.station);
    if (slot->twins.count > 1) {
        wchar_t twins[TWIN_MAX * 11 + 16], index[16] = L"";
        TextAppendU64(index, 16, slot->device.driverIndex);
        ok = ok && FormatTwinLayout(slot->twins, twins, sizeof twins / sizeof twins[0]) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--twins") && AppendQuotedArg(cmd, CMD_UNITS, twins) &&
             AppendQuotedArg(cmd, CMD_UNITS, L"--index") && AppendQuotedArg(cmd, CMD_UNITS, index);
    }
    const HANDLE guardMapping = slot->run->guardMapping;
    if (guardMapping) {
        // The handle's value: the child inherits it as it is.
        wchar_t guard[40] = L"0x";
        TextAppendHex(guard, 40, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(guardMapping)), 8);
        TextAppend(guard, 40, L":");
        TextAppendU64(guard, 40, static_cast<uint64_t>(SlotIndex(slot)));
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--guard") && AppendQuotedArg(cmd, CMD_UNITS, guard);
    }
    if (o.test == CLI_TEST_CONFIG)
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--config");
    else if (o.test == CLI_TEST_SPEED)
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--speed") &&
             AppendQuotedArg(cmd, CMD_UNITS, CliTestName(o));
    if (o.logDir[0]) {
        char name[200];
        char now[32];
        IsoTimeNow(now, sizeof now);
        BuildLogFileName(slot->record.serial, slot->device.locId, now, name, sizeof name,
                         TwinIndex(slot));
        wchar_t path[CLI_PATH_UNITS] = L"";
        wchar_t wideName[200];
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 200))
            wideName[0] = L'\0';
        TextAppend(path, CLI_PATH_UNITS, o.logDir);
        TextAppend(path, CLI_PATH_UNITS, L"\\");
        TextAppend(path, CLI_PATH_UNITS, wideName);
        ToUtf8(path, slot->record.log, sizeof slot->record.log);
        ok = ok && AppendQuotedArg(cmd, CMD_UNITS, L"--log") && AppendQuotedArg(cmd, CMD_UNITS, path);
    }
    if (o.traceDir[0]) {
        // The trace header's command goes through the child's standard input:
        // with a lot's serials in it, it would not fit in a command line.
        char name[200];
        BuildTraceFileName(slot->record.serial, slot->device.locId, name, sizeof name,
                           TwinIndex(slot));
        wchar_t wideName[200];
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, wideName, 200))
            wideName[0] = L'\0';
        wchar_t path[CLI_PATH_UNITS];
        ok = ok && TracePath(o, wideName, path) && AppendQuotedArg(cmd, CMD_UNITS, L"--driver-trace") &&
             AppendQuotedArg(cmd, CMD_UNITS, path);
    }
    return ok != 0;
}

int StartChild(ChildSlot *slot, const CliOptions &o)
{
    wchar_t exe[MAX_PATH];
    if (!GetModuleFileNameW(nullptr, exe, MAX_PATH))
        return 0;
    static wchar_t cmd[CMD_UNITS];
    if (!BuildChildCommand(slot, o, exe, cmd))
        return 0;
    const CliRun *run = slot->run;
    const char *traceCommand = run->listing.traceCommand;
    size_t commandBytes = traceCommand ? strlen(traceCommand) + 1 : 0;

    // The child's ends are inheritable only here, and closed right after the
    // start, so no later child inherits them: each pipe ends when its child does.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    // Room for every line this process ever writes to the child (the trace
    // command, one "STORE" line, "RECORDED" and one "CANCEL", each sizeof
    // counting its line end): no write to it ever waits on the child, which may
    // read nothing any more (suspended, or ended but not gone) while the run
    // must still end.
    size_t inputBytes =
        commandBytes + CLI_STORE_LINE_BYTES + sizeof CLI_LINE_RECORDED + sizeof CLI_LINE_CANCEL;
    if (!CreatePipe(&childIn, &slot->toChild, &inherit, static_cast<DWORD>(inputBytes)))
        return 0;
    if (!CreatePipe(&slot->fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(slot->toChild);
        slot->toChild = nullptr;  // the record made for it then hands nothing over
        return 0;
    }
    SetHandleInformation(slot->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(slot->fromChild, HANDLE_FLAG_INHERIT, 0);
    // The child's standard error: this process's own when that is a console or a
    // file (a line a child whose parent is gone prints goes where the parent's
    // went), else NUL. A pipe is never handed on: whoever reads it would wait for
    // the last child, long after velquor-cli ended.
    HANDLE nul = nullptr;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD consoleMode = 0;
    int shareErr = err && err != INVALID_HANDLE_VALUE &&
                   (GetFileType(err) == FILE_TYPE_DISK || GetConsoleMode(err, &consoleMode));
    if (!shareErr || !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &nul, 0, TRUE,
                                      DUPLICATE_SAME_ACCESS))
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE)
        nul = nullptr;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateChildProcess(run, exe, cmd, childIn, childOut, nul, &pi);
    if (!started && shareErr && nul) {
        // A system that refuses the shared standard error in the list gets the
        // child with NUL there instead: the test matters more than that line.
        CloseHandle(nul);
        nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE)
            nul = nullptr;
        started = CreateChildProcess(run, exe, cmd, childIn, childOut, nul, &pi);
    }
    DWORD startError = started ? ERROR_SUCCESS : GetLastError();
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (nul)
        CloseHandle(nul);
    if (!started) {
        CloseHandle(slot->toChild);
        CloseHandle(slot->fromChild);
        slot->toChild = slot->fromChild = nullptr;
        SetLastError(startError);  // the reason the record gives
        return 0;
    }
    CloseHandle(pi.hThread);
    slot->process = pi.hProcess;
    if (traceCommand) {
        // Its first input line; the child reads it before anything else.
        size_t n = strlen(traceCommand);
        char *line = static_cast<char *>(malloc(n + 2));
        if (line) {
            snprintf(line, n + 2, "%s\n", traceCommand);
            WriteAll(slot->toChild, line, n + 1);
            free(line);
        }
    }
    slot->lastLineTick = GetTickCount64();
    slot->reader = CreateThread(nullptr, 0, ReadChild, slot, 0, nullptr);
    slot->state = SLOT_RUNNING;
    return 1;
}
