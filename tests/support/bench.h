// Small helpers every test layer uses: files beside the test exe, scratch folders,
// text files, and waiting for a condition with a generous bound (never a bare sleep).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// The folder of the running test exe (the build's bin folder), with a trailing '\'.
std::wstring BinDir();
// A fresh, empty scratch folder under bin\tmp named after the test; trailing '\'.
std::wstring ScratchDir(const std::wstring &name);
bool WriteTextFile(const std::wstring &path, const std::string &text);
std::string ReadTextFile(const std::wstring &path);
bool CopyInto(const std::wstring &from, const std::wstring &toDir);
std::string Narrow(const std::wstring &text);
std::wstring Widen(const std::string &text);

// Polls cond every few milliseconds, handling this thread's messages in between,
// until it holds or timeoutMs passes. Returns the last value of cond.
bool WaitUntil(const std::function<bool()> &cond, DWORD timeoutMs);
// Handles every message now queued for this thread (bounded, for flushing).
void PumpPending();
