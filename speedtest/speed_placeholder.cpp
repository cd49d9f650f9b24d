// Placeholder until the speed test lands: the buttons do nothing.
#include "speedtest/speed_test.h"

void StartSpeedTest(int, int) {}
void RenderLiveResults() {}
void OnSpeedStats() {}
void OnSpeedDone() {}
DWORD WINAPI SpeedTestWorker(void *) { return 0; }
void FormatLiveResults(const TestStats &, wchar_t *buf, size_t cap) { if (cap) buf[0] = 0; }
