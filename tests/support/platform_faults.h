// Control over the test replacements of the platform seams (window tests only).
// Calls are counted from 0 since the last request; the chosen call fails.
#pragma once

#include "core/platform.h"

void FaultsReset();
void FaultsFailControl(int callIndex);  // 0..24: the control of that creation row
void FaultsFailFont(int callIndex);     // 0..4: fontNormal .. fontWatermarkSmall
void FaultsFailAlloc(int callIndex);    // page allocations from now on
void FaultsFailThread(int fail);        // non-zero: every thread creation fails
