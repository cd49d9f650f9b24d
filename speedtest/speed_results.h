// Pure pieces of the speed test's UI side: the figures and texts of the live
// results label, the test parameters read from the two lists, and the verdict
// table. No window or driver call, so tests reach every text directly.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { LIVE_RESULTS_CAP = 640 };

// (a * b) / c in exact integer arithmetic, truncated; UINT64_MAX when the
// quotient does not fit in 64 bits; 0 when c is 0.
uint64_t MulDivU64(uint64_t a, uint64_t b, uint64_t c);
// The percentage of bad bytes times 1,000,000, truncated (0 when txBytes is 0).
uint64_t ErrorRateMillionths(uint64_t mismatches, uint64_t txBytes);
// Appends the error rate as "<integer>.<six digits>" (no " %").
void AppendErrorRate(wchar_t *buf, size_t cap, uint64_t mismatches, uint64_t txBytes);
// Received bytes per second, truncated (0 when elapsedMs is 0).
uint64_t ThroughputBytesPerSecond(uint64_t rxBytes, uint64_t elapsedMs);

// Bytes per pattern run for an item index of the size list; any other index, no
// selection included, gives 256 KiB.
uint64_t TestSizeForSelection(intptr_t index);
// The PatternKind for an item index of the pattern list; no selection (or any
// index outside the list) runs all six patterns.
int32_t PatternForSelection(intptr_t index);

struct SpeedVerdict {
    const wchar_t *status;   // text of the status label
    const wchar_t *logLine;  // the one log line
    int restoreFailedBox;    // non-zero: show the restore-failed message box after the line
};

// The first matching row of the verdict table.
SpeedVerdict ChooseSpeedVerdict(int32_t autoMode, uint32_t passed, int32_t cancelRequested,
                                uint32_t configVerdict);

// The verdict with the configuration review applied: an AUTO pass whose
// configuration has both data lines inverted is CHECK CONFIG; any other verdict
// stays as it is.
SpeedVerdict ReviewedSpeedVerdict(SpeedVerdict verdict, int32_t autoMode, uint32_t findings);

extern const wchar_t kRestoreFailedBoxText[];
// The log line that opens a speed test (autoFlag: an AUTO test).
const wchar_t *SpeedStartLine(int autoFlag);
