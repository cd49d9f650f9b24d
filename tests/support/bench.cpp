/*
 * File, text and waiting helpers for tests that run beside the built programs. Paths start from
 * the folder of the running executable, and scratch folders are made under its tmp folder. Folder
 * strings end in a backslash throughout, because names are appended to them directly. WaitUntil
 * drains this thread's messages through PumpPending before each check, so windows owned by the
 * test stay responsive while it waits.
 */
#include "tests/support/bench.h"

#include <vector>

std::wstring BinDir()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // Keeps the last separator: "C:\t\a.exe" gives "C:\t\".
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

static void DeleteTree(const std::wstring &dir)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            // Following these entries would recurse into the same folder or climb to its parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring full = dir + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(full + L"\\");
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(h, &fd));
        // The search handle is closed before the folder is removed, since an open one can keep the
        // folder in use.
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

// A name used again deletes what the earlier use left, so two users of one name must not overlap.
std::wstring ScratchDir(const std::wstring &name)
{
    std::wstring root = BinDir() + L"tmp\\";
    CreateDirectoryW(root.c_str(), nullptr);
    std::wstring dir = root + name + L"\\";
    DeleteTree(dir);
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

bool WriteTextFile(const std::wstring &path, const std::string &text)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
    // A short write counts as failure too.
    return ok && written == text.size();
}

// The sharing flags let a file be read while another process still has it open for writing. A file
// that cannot be opened reads as empty.
std::string ReadTextFile(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool CopyInto(const std::wstring &from, const std::wstring &toDir)
{
    std::wstring name = from.substr(from.find_last_of(L"\\/") + 1);
    return CopyFileW(from.c_str(), (toDir + name).c_str(), FALSE) != 0;
}

std::string Narrow(const std::wstring &text)
{
    // The conversion call treats a length of zero as an error, so empty text returns early.
    if (text.empty())
        return std::string();
    // The first call only measures. With an explicit length no terminator is counted, so one "é"
    // gives n = 2.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

std::wstring Widen(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

void PumpPending()
{
    MSG msg;
    // The cap returns control to the caller even if messages arrive without end, so WaitUntil can
    // still reach its deadline.
    for (int i = 0; i < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool WaitUntil(const std::function<bool()> &cond, DWORD timeoutMs)
{
    ULONGLONG start = GetTickCount64();
    for (;;) {
        PumpPending();
        if (cond())
            return true;
        // One last check at the deadline catches a condition that came true just after the check
        // above.
        if (GetTickCount64() - start >= timeoutMs)
            return cond();
        // Sleeps up to 5 ms but wakes early for new input or messages, so cond runs often and
        // should be cheap.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}
