// The loopback speed test in the main window: launch, live results and verdict.
#pragma once

// UI thread.
void StartSpeedTest(int baud, int autoFlag);
void RenderLiveResults();
void OnSpeedStats();
void OnSpeedDone();
