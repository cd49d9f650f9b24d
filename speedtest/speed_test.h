// The loopback speed test: the worker thread and the live results text.
#pragma once

#include <windows.h>

#include <cstddef>

#include "core/test_stats.h"

// Worker thread entry.
DWORD WINAPI SpeedTestWorker(void *parameter);

// Pure: the live results text of one record (cap 640).
void FormatLiveResults(const TestStats &stats, wchar_t *buf, size_t cap);
