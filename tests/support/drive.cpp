#include "tests/support/drive.h"

#include "tests/support/bench.h"

std::wstring BuildEnvironment(const EnvList &extra)
{
    // The current environment with the extra variables replaced or added.
    std::vector<std::wstring> vars;
    wchar_t *block = GetEnvironmentStringsW();
    for (const wchar_t *p = block; *p; p += wcslen(p) + 1)
        vars.push_back(p);
    FreeEnvironmentStringsW(block);
    for (const auto &kv : extra) {
        std::wstring prefix = kv.first + L"=";
        for (size_t i = 0; i < vars.size();) {
            if (_wcsnicmp(vars[i].c_str(), prefix.c_str(), prefix.size()) == 0)
                vars.erase(vars.begin() + static_cast<long>(i));
            else
                i++;
        }
        if (!kv.second.empty())
            vars.push_back(prefix + kv.second);
    }
    std::wstring env;
    for (const auto &v : vars) {
        env += v;
        env.push_back(L'\0');
    }
    env.push_back(L'\0');
    return env;
}

struct FindCtx {
    DWORD pid;
    const wchar_t *cls;
    const wchar_t *title;
    HWND found;
};

static BOOL CALLBACK FindProc(HWND w, LPARAM lp)
{
    FindCtx *c = reinterpret_cast<FindCtx *>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != c->pid)
        return TRUE;
    wchar_t cls[64] = L"", title[64] = L"";
    GetClassNameW(w, cls, 64);
    GetWindowTextW(w, title, 64);
    if (wcscmp(cls, c->cls) == 0 && (!c->title || wcscmp(title, c->title) == 0)) {
        c->found = w;
        return FALSE;
    }
    return TRUE;
}

static HWND FindTop(DWORD pid, const wchar_t *cls, const wchar_t *title)
{
    FindCtx c = {pid, cls, title, nullptr};
    EnumWindows(FindProc, reinterpret_cast<LPARAM>(&c));
    return c.found;
}

bool LaunchVelquor(const std::wstring &exeDir, const EnvList &env, Velquor *out,
                   const std::wstring &workDir, DWORD timeoutMs)
{
    std::wstring exe = exeDir + L"velquor.exe";
    std::wstring cmd = L"\"" + exe + L"\"";
    std::wstring envBlock = BuildEnvironment(env);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring cwd = workDir.empty() ? exeDir : workDir;
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        &envBlock[0], cwd.c_str(), &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    out->process = pi.hProcess;
    out->pid = pi.dwProcessId;
    out->window = nullptr;
    WaitUntil([&] {
        out->window = FindTop(out->pid, L"Velquor_Class", nullptr);
        return (out->window != nullptr && IsWindowVisible(out->window)) ||
               WaitForSingleObject(out->process, 0) == WAIT_OBJECT_0;
    }, timeoutMs);
    return out->window != nullptr;
}

void KillVelquor(Velquor *v)
{
    if (!v->process)
        return;
    if (WaitForSingleObject(v->process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(v->process, 99);
        WaitForSingleObject(v->process, 10000);
    }
    CloseHandle(v->process);
    v->process = nullptr;
}

HWND Control(const Velquor &v, int id) { return GetDlgItem(v.window, id); }

std::wstring Text(HWND control)
{
    if (!control)
        return std::wstring();
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len))
        return std::wstring();
    std::wstring text(len + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(&text[0]),
                        SMTO_ABORTIFHUNG, 5000, &got);
    text.resize(got);
    return text;
}

std::wstring ControlText(const Velquor &v, int id) { return Text(Control(v, id)); }
std::wstring LogText(const Velquor &v) { return ControlText(v, 1401); }
bool IsEnabled(const Velquor &v, int id) { return IsWindowEnabled(Control(v, id)) != 0; }

void Click(const Velquor &v, int id) { PostMessageW(Control(v, id), BM_CLICK, 0, 0); }

void SelectItem(const Velquor &v, int comboId, int index)
{
    HWND combo = Control(v, comboId);
    DWORD_PTR r = 0;
    SendMessageTimeoutW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0, SMTO_ABORTIFHUNG, 5000, &r);
    PostMessageW(v.window, WM_COMMAND, MAKEWPARAM(comboId, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(combo));
}

std::vector<std::wstring> ListItems(const Velquor &v, int comboId)
{
    std::vector<std::wstring> items;
    HWND combo = Control(v, comboId);
    LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; i++) {
        LRESULT len = SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring t(static_cast<size_t>(len) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&t[0]));
        t.resize(static_cast<size_t>(len));
        items.push_back(t);
    }
    return items;
}

int ListSelection(const Velquor &v, int comboId)
{
    return static_cast<int>(SendMessageW(Control(v, comboId), CB_GETCURSEL, 0, 0));
}

HWND FindMessageBox(const Velquor &v) { return FindTop(v.pid, L"#32770", L"Velquor"); }

HWND FindProcessWindow(const Velquor &v, const wchar_t *className) { return FindTop(v.pid, className, nullptr); }

HWND FindProcessWindow(DWORD pid, const wchar_t *className) { return FindTop(pid, className, nullptr); }

HWND WaitMessageBox(const Velquor &v, DWORD timeoutMs)
{
    HWND box = nullptr;
    WaitUntil([&] { return (box = FindMessageBox(v)) != nullptr; }, timeoutMs);
    return box;
}

std::wstring MessageBoxText(HWND box) { return Text(GetDlgItem(box, 0xFFFF)); }

void AnswerMessageBox(HWND box)
{
    HWND ok = GetDlgItem(box, IDOK);
    if (ok)
        PostMessageW(ok, BM_CLICK, 0, 0);
    else
        PostMessageW(box, WM_COMMAND, IDOK, 0);
}

bool WaitLog(const Velquor &v, const std::wstring &needle, DWORD timeoutMs)
{
    return WaitUntil([&] { return LogText(v).find(needle) != std::wstring::npos; }, timeoutMs);
}

bool WaitText(const Velquor &v, int id, const std::wstring &text, DWORD timeoutMs)
{
    return WaitUntil([&] { return ControlText(v, id) == text; }, timeoutMs);
}

void CloseWindow(const Velquor &v) { PostMessageW(v.window, WM_CLOSE, 0, 0); }

bool WaitExit(Velquor *v, DWORD timeoutMs, DWORD *code)
{
    if (WaitForSingleObject(v->process, timeoutMs) != WAIT_OBJECT_0)
        return false;
    DWORD c = 0;
    GetExitCodeProcess(v->process, &c);
    if (code)
        *code = c;
    return true;
}
