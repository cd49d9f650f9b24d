#include "tests/support/msgbox_answerer.h"

struct Found {
    HWND box;
};

static BOOL CALLBACK FindBox(HWND w, LPARAM lp)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId())
        return TRUE;
    wchar_t cls[32] = L"", title[32] = L"";
    GetClassNameW(w, cls, 32);
    GetWindowTextW(w, title, 32);
    if (wcscmp(cls, L"#32770") == 0 && wcscmp(title, L"Velquor") == 0 && IsWindowVisible(w)) {
        reinterpret_cast<Found *>(lp)->box = w;
        return FALSE;
    }
    return TRUE;
}

void StartAnswering(MessageBoxAnswerer *a, DWORD timeoutMs)
{
    a->seen = 0;
    a->text.clear();
    a->worker = std::thread([a, timeoutMs] {
        ULONGLONG start = GetTickCount64();
        while (GetTickCount64() - start < timeoutMs) {
            Found f = {nullptr};
            EnumWindows(FindBox, reinterpret_cast<LPARAM>(&f));
            if (f.box) {
                HWND label = GetDlgItem(f.box, 0xFFFF);
                wchar_t buf[512] = L"";
                if (label)
                    GetWindowTextW(label, buf, 512);
                a->text = buf;
                a->seen = 1;
                PostMessageW(f.box, WM_COMMAND, IDOK, 0);
                return;
            }
            Sleep(20);  // polling another thread's window from a watcher thread
        }
    });
}

bool FinishAnswering(MessageBoxAnswerer *a)
{
    if (a->worker.joinable())
        a->worker.join();
    return a->seen != 0;
}
