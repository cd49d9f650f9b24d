#include "tests/support/cli_run.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>

#include "tests/support/bench.h"

bool StartCli(const std::wstring &exeDir, const std::wstring &args, const EnvList &env,
              const std::wstring &scratchDir, CliProcess *out, DWORD flags,
              const std::wstring &workDir)
{
    std::wstring exe = exeDir + L"velquor-cli.exe";
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    std::wstring envBlock = BuildEnvironment(env);
    static LONG counter;
    std::wstring stem = scratchDir + L"cli" + std::to_wstring(InterlockedIncrement(&counter));
    out->outPath = stem + L".out";
    out->errPath = stem + L".err";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE o = CreateFileW(out->outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    HANDLE e = CreateFileW(out->errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = o;
    si.hStdError = e;
    PROCESS_INFORMATION pi = {};
    std::wstring cwd = workDir.empty() ? exeDir : workDir;
    BOOL ok = CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | flags, &envBlock[0], cwd.c_str(), &si,
                             &pi);
    const DWORD startError = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(o);
    CloseHandle(e);
    CloseHandle(in);
    if (!ok) {
        // Said here: the failing assertion only shows that the start failed.
        fprintf(stderr, "StartCli: CreateProcessW failed with error %lu\n",
                static_cast<unsigned long>(startError));
        return false;
    }
    CloseHandle(pi.hThread);
    out->process = pi.hProcess;
    out->pid = pi.dwProcessId;
    return true;
}

CliRun WaitCli(CliProcess *p, DWORD timeoutMs)
{
    CliRun run;
    if (!p->process)
        return run;
    run.finished = WaitForSingleObject(p->process, timeoutMs) == WAIT_OBJECT_0;
    if (run.finished) {
        GetExitCodeProcess(p->process, &run.code);
        CloseHandle(p->process);
        p->process = nullptr;
    }
    run.out = ReadTextFile(p->outPath);
    run.err = ReadTextFile(p->errPath);
    return run;
}

CliRun RunCli(const std::wstring &args, const EnvList &env, const std::wstring &scratchDir,
              DWORD timeoutMs)
{
    CliProcess p;
    if (!StartCli(BinDir(), args, env, scratchDir, &p))
        return CliRun();
    CliRun run = WaitCli(&p, timeoutMs);
    if (!run.finished) {
        TerminateProcess(p.process, 99);
        CloseHandle(p.process);
    }
    return run;
}

std::vector<DWORD> CliChildrenOf(DWORD parent)
{
    std::vector<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        if (e.th32ParentProcessID == parent && _wcsicmp(e.szExeFile, L"velquor-cli.exe") == 0)
            out.push_back(e.th32ProcessID);
    }
    CloseHandle(snap);
    return out;
}

OrphanEnd KillParentOfTheTestProcess(CliProcess *p, DWORD waitMs)
{
    OrphanEnd end;
    std::vector<DWORD> children = CliChildrenOf(p->pid);
    end.children = children.size();
    if (end.children != 1)
        return end;
    HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, children[0]);
    end.opened = child != nullptr;
    if (!child)
        return end;
    TerminateProcess(p->process, 9);
    end.parent = WaitCli(p, 30000);  // its standard error is the child's too
    end.ended = WaitForSingleObject(child, waitMs) == WAIT_OBJECT_0;
    GetExitCodeProcess(child, &end.code);
    if (!end.ended)
        TerminateProcess(child, 99);
    CloseHandle(child);
    return end;
}

bool ModuleLoadedIn(DWORD pid, const wchar_t *name)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snap == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    MODULEENTRY32W m = {};
    m.dwSize = sizeof m;
    for (BOOL more = Module32FirstW(snap, &m); more && !found; more = Module32NextW(snap, &m))
        found = _wcsicmp(m.szModule, name) == 0;
    CloseHandle(snap);
    return found;
}

std::wstring Quote(const std::wstring &path)
{
    return L"\"" + path + L"\"";
}

std::vector<std::string> FilesIn(const std::wstring &dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(Narrow(name));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

std::string FirstLogIn(const std::wstring &logs)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((logs + L"\\*.log").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    FindClose(h);
    return ReadTextFile(logs + L"\\" + fd.cFileName);
}

HANDLE HoldUnshared(const std::wstring &path, DWORD timeoutMs)
{
    HANDLE held = INVALID_HANDLE_VALUE;
    WaitUntil([&] {
        held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        return held != INVALID_HANDLE_VALUE;
    }, timeoutMs);
    return held;
}

HANDLE HoldRecordLock(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000u;  // where every appender takes it
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        CloseHandle(file);
        return nullptr;
    }
    return file;
}
