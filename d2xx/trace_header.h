// The header of a driver trace file (docs/driver-trace.md): the format's first
// line, then the tool, the driver library and its version, the Windows version,
// the computer, the process's role and the command. The values come from outside
// (paths, names), so each is escaped into one line of ASCII.
#pragma once

#include <windows.h>

#include <cstddef>

// The whole header, built into out (cap bytes); its length. The driver is named
// by its path, a profile folder in it written as "%USERPROFILE%".
size_t BuildTraceHeader(HMODULE driver, const char *role, const char *command, char *out, size_t cap);

// ---- Pure parts ----

// path with a leading profile folder (compared without case, ending at a path
// separator or at the end) written as "%USERPROFILE%". False when out (cap
// units) is too small; out is then empty.
bool ReplaceProfilePrefix(const wchar_t *path, const wchar_t *profile, wchar_t *out, size_t cap);

// A header value: UTF-8 text with every byte outside 0x20..0x7E written \xHH, so
// a line stays one line of ASCII. Cut at a whole escape when cap is short.
void TraceHeaderValue(const char *text, char *out, size_t cap);
