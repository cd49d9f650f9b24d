// Drives a running velquor.exe from outside, as a technician would: find its
// window, click buttons, pick list items, read texts, answer message boxes, close
// it and read its exit code.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

struct Velquor {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HWND window = nullptr;
};

typedef std::vector<std::pair<std::wstring, std::wstring>> EnvList;
// The current environment with the extra variables replaced or added, as a
// CreateProcessW environment block (CREATE_UNICODE_ENVIRONMENT).
std::wstring BuildEnvironment(const EnvList &extra);

// Starts exeDir\velquor.exe with extra environment variables (working folder:
// workDir, or exeDir when empty) and waits for its main window.
bool LaunchVelquor(const std::wstring &exeDir, const EnvList &env, Velquor *out,
                   const std::wstring &workDir = std::wstring(), DWORD timeoutMs = 30000);
// Ends the process if it still runs and closes its handle.
void KillVelquor(Velquor *v);

HWND Control(const Velquor &v, int id);
std::wstring Text(HWND control);
std::wstring ControlText(const Velquor &v, int id);
std::wstring LogText(const Velquor &v);
bool IsEnabled(const Velquor &v, int id);

// Posts a click (BM_CLICK), so a handler that opens a message box cannot block us.
void Click(const Velquor &v, int id);
// Selects a list item and sends the selection-change notification the user's pick
// would send (CB_SETCURSEL alone sends none).
void SelectItem(const Velquor &v, int comboId, int index);
std::vector<std::wstring> ListItems(const Velquor &v, int comboId);
int ListSelection(const Velquor &v, int comboId);

// A message box of the process captioned "Velquor", or null after timeoutMs.
HWND WaitMessageBox(const Velquor &v, DWORD timeoutMs);
HWND FindMessageBox(const Velquor &v);
// A top-level window of the process with this class name, or null.
HWND FindProcessWindow(const Velquor &v, const wchar_t *className);
HWND FindProcessWindow(DWORD pid, const wchar_t *className);
std::wstring MessageBoxText(HWND box);
void AnswerMessageBox(HWND box);

// Waits until the log contains `needle`.
bool WaitLog(const Velquor &v, const std::wstring &needle, DWORD timeoutMs);
bool WaitText(const Velquor &v, int id, const std::wstring &text, DWORD timeoutMs);

void CloseWindow(const Velquor &v);
// Waits for the process to end; returns false on time-out. *code gets its exit code.
bool WaitExit(Velquor *v, DWORD timeoutMs, DWORD *code);
