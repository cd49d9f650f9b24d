// The loopback speed test: launch and results on the UI thread, the worker thread.
#pragma once

#include <windows.h>

#include <cstddef>

#include "speedtest/test_stats.h"

// UI thread.
void StartSpeedTest(int baud, int autoFlag);
void RenderLiveResults();
void OnSpeedStats();
void OnSpeedDone();

// Worker thread entry.
DWORD WINAPI SpeedTestWorker(void *parameter);

// Pure: the live results text of one record (cap 640).
void FormatLiveResults(const TestStats &stats, wchar_t *buf, size_t cap);
