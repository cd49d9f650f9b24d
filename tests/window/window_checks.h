// What a window test reads back after a run of the real main window: the log pane
// as lines, a line of the live results, whether the worker is done, a list of the
// row's problems, and a watcher that answers every "Velquor" message box (so a box
// that a row does not expect is seen and cannot block the test).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "tests/support/bench.h"
#include "tests/support/window_fixture.h"

namespace window_checks {

inline std::vector<std::wstring> LogLines()
{
    std::wstring text = LogPaneText();
    std::vector<std::wstring> lines;
    size_t pos = 0, end;
    while ((end = text.find(L"\r\n", pos)) != std::wstring::npos) {
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The live results' line that starts with prefix, or "<no prefix>".
inline std::wstring LiveLine(const std::wstring &prefix)
{
    std::wstring text = WindowText(appState.liveResultsLabel);
    size_t at = text.find(prefix);
    if (at == std::wstring::npos)
        return L"<no " + prefix + L">";
    size_t end = text.find(L"\r\n", at);
    return text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

inline bool WorkerDone() { return appState.workerThread == nullptr && appState.busy == 0; }

struct Problems {
    std::vector<std::string> list;
    void Add(const std::string &what) { list.push_back(what); }
    void Same(const std::string &what, const std::wstring &expected, const std::wstring &actual)
    {
        if (expected != actual)
            Add(what + ": expected \"" + Narrow(expected) + "\", got \"" + Narrow(actual) + "\"");
    }
    void Same(const std::string &what, int64_t expected, int64_t actual)
    {
        if (expected != actual)
            Add(what + ": expected " + std::to_string(expected) + ", got " + std::to_string(actual));
    }
    // The log pane ends with these lines, in this order.
    void LogEndsWith(const std::vector<std::wstring> &lastLines)
    {
        std::vector<std::wstring> lines = LogLines();
        if (lines.size() < lastLines.size()) {
            Add("log has only " + std::to_string(lines.size()) + " lines");
            return;
        }
        size_t from = lines.size() - lastLines.size();
        for (size_t i = 0; i < lastLines.size(); i++)
            Same("log line " + std::to_string(static_cast<long long>(i) - static_cast<long long>(lastLines.size())),
                 lastLines[i], lines[from + i]);
    }
};

struct BoxWatcher {
    std::atomic<int> stop{0};
    std::atomic<int> seen{0};
    std::wstring text;  // the first box's text, valid once seen
    std::thread worker;
};

inline BOOL CALLBACK FindVelquorBox(HWND w, LPARAM lp)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId())
        return TRUE;
    wchar_t cls[32] = L"", title[32] = L"";
    GetClassNameW(w, cls, 32);
    GetWindowTextW(w, title, 32);
    if (wcscmp(cls, L"#32770") == 0 && wcscmp(title, L"Velquor") == 0 && IsWindowVisible(w)) {
        *reinterpret_cast<HWND *>(lp) = w;
        return FALSE;
    }
    return TRUE;
}

inline void StartWatching(BoxWatcher *b)
{
    b->worker = std::thread([b] {
        while (!b->stop) {
            HWND box = nullptr;
            EnumWindows(FindVelquorBox, reinterpret_cast<LPARAM>(&box));
            if (box) {
                wchar_t buf[512] = L"";
                HWND label = GetDlgItem(box, 0xFFFF);
                if (!label) {
                    Sleep(5);  // the box is still being built: read its text once it is there
                    continue;
                }
                GetWindowTextW(label, buf, 512);
                if (!b->seen)
                    b->text = buf;
                b->seen++;
                SendMessageTimeoutW(box, WM_COMMAND, IDOK, 0, SMTO_NORMAL, 2000, nullptr);
            }
            Sleep(20);  // polling another thread's windows from a watcher thread
        }
    });
}

inline void StopWatching(BoxWatcher *b)
{
    b->stop = 1;
    if (b->worker.joinable())
        b->worker.join();
}

}  // namespace window_checks
