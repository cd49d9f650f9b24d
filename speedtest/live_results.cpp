// Texts of the speed test's UI side: the live results label built from one
// statistics record, the parameters read from the size and pattern lists, and the
// verdict table. Pure functions; speed_launch.cpp puts their results on screen.
#include "speedtest/speed_results.h"

#include <cwchar>

#include "common/wtext.h"
#include "configtest/config_review.h"
#include "core/config_verdict.h"
#include "speedtest/patterns.h"
#include "speedtest/speed_test.h"

const wchar_t kRestoreFailedBoxText[] =
    L"EEPROM CONFIG RESTORE FAILED.\r\n"
    L"Verify the original configuration with FT_PROG before using this adapter.";

uint64_t MulDivU64(uint64_t a, uint64_t b, uint64_t c)
{
    // Zero has to leave here: with c at 0 the overflow test below would hold for every product and
    // answer UINT64_MAX instead.
    if (c == 0)
        return 0;
    // The 128-bit product from 32-bit halves (no compiler-specific wide type, so
    // MSVC builds it too), then a shift-and-subtract division. The figures of a
    // real test never come near 64 bits, but a driver that reports nonsense must
    // not turn into a wrapped, plausible-looking rate.
    const uint64_t mask = 0xFFFFFFFFu;
    uint64_t aLo = a & mask, aHi = a >> 32, bLo = b & mask, bHi = b >> 32;
    uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    // The column of bits 32 to 63. Three values below 2^32 add up without wrapping, and what
    // exceeds 32 bits is carried into hi by mid >> 32.
    uint64_t mid = (ll >> 32) + (lh & mask) + (hl & mask);
    uint64_t lo = (ll & mask) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (hi >= c)
        return UINT64_MAX;  // the quotient needs more than 64 bits
    // Long division, one bit of lo at a time from the top. Starting from hi works because hi < c
    // holds here, and every round keeps rem < c.
    uint64_t rem = hi, quot = 0;
    for (int bit = 63; bit >= 0; bit--) {
        uint64_t carry = rem >> 63;
        rem = (rem << 1) | ((lo >> bit) & 1);
        quot <<= 1;
        // The shift can push the top bit out of rem when c is above 2^63. The true remainder is
        // then larger than c, and since it is still below 2c, the wrapping subtraction gives the
        // right 64-bit result.
        if (carry || rem >= c) {
            rem -= c;
            quot |= 1;
        }
    }
    return quot;
}

uint64_t ErrorRateMillionths(uint64_t mismatches, uint64_t txBytes)
{
    // The factor is 100 percent times 1,000,000. One bad byte in 65536 gives 100000000 / 65536 =
    // 1525, shown as 0.001525. Surplus bytes count as mismatches too, so the rate can pass 100
    // percent.
    return txBytes == 0 ? 0 : MulDivU64(mismatches, 100000000u, txBytes);
}

void AppendErrorRate(wchar_t *buf, size_t cap, uint64_t mismatches, uint64_t txBytes)
{
    uint64_t r = ErrorRateMillionths(mismatches, txBytes);
    TextAppendU64(buf, cap, r / 1000000u);
    TextAppend(buf, cap, L".");
    uint64_t fraction = r % 1000000u;
    wchar_t digits[7];
    // Filled from the right so that leading zeros survive: 1525 becomes "001525", where a plain
    // number would read as .1525.
    for (int i = 5; i >= 0; i--) {
        digits[i] = static_cast<wchar_t>(L'0' + fraction % 10);
        fraction /= 10;
    }
    digits[6] = L'\0';
    TextAppend(buf, cap, digits);
}

uint64_t ThroughputBytesPerSecond(uint64_t rxBytes, uint64_t elapsedMs)
{
    // Milliseconds to seconds: 65536 bytes in 700 ms give 65536000 / 700 = 93622.
    return elapsedMs == 0 ? 0 : MulDivU64(rxBytes, 1000u, elapsedMs);
}

void FormatLiveResults(const TestStats &s, wchar_t *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    // Everything below appends, so text left from an earlier record has to be cut off first.
    buf[0] = L'\0';
    TextAppend(buf, cap, L"Baud: ");
    TextAppendU64(buf, cap, s.baud);
    TextAppend(buf, cap, L"\r\nPattern: ");
    // PATTERN_ALL or a negative value has no name in the table and shows as "Unknown".
    TextAppend(buf, cap, PatternName(static_cast<uint32_t>(s.pattern)));
    TextAppend(buf, cap, L"\r\nTX Bytes: ");
    TextAppendU64(buf, cap, s.txBytes);
    TextAppend(buf, cap, L"\r\nRX Bytes: ");
    TextAppendU64(buf, cap, s.rxBytes);
    TextAppend(buf, cap, L"\r\nMismatch: ");
    TextAppendU64(buf, cap, s.mismatches);
    TextAppend(buf, cap, L"\r\nTimeouts: ");
    TextAppendU64(buf, cap, s.timeouts);
    TextAppend(buf, cap, L"\r\nError Rate: ");
    AppendErrorRate(buf, cap, s.mismatches, s.txBytes);
    TextAppend(buf, cap, L" %");
    TextAppend(buf, cap, L"\r\nThroughput: ");
    TextAppendU64(buf, cap, ThroughputBytesPerSecond(s.rxBytes, s.elapsedMs));
    TextAppend(buf, cap, L" B/s");
    TextAppend(buf, cap, L"\r\nElapsed: ");
    TextAppendU64(buf, cap, s.elapsedMs);
    TextAppend(buf, cap, L" ms");
    // An offset of -1 means no error was located. When the first error is a missing or surplus
    // byte, TallyChunk sets the offset alone, so both bytes show as zero.
    if (s.firstMismatchOffset != -1) {
        TextAppend(buf, cap, L"\r\nFirst mismatch offset: ");
        TextAppendU64(buf, cap, static_cast<uint64_t>(s.firstMismatchOffset));
        TextAppend(buf, cap, L"  expected 0x");
        TextAppendHex(buf, cap, s.expectedByte, 2);
        TextAppend(buf, cap, L" actual 0x");
        TextAppendHex(buf, cap, s.actualByte, 2);
    }
    TextAppend(buf, cap, L"\r\nD2XX status: ");
    TextAppendU64(buf, cap, s.d2xxStatus);
}

uint64_t TestSizeForSelection(intptr_t index)
{
    // Indexed by list position, so the order here must match the items of the size list.
    static const uint64_t sizes[] = {65536u, 262144u, 1048576u, 4194304u};
    if (index >= 0 && index < static_cast<intptr_t>(sizeof sizes / sizeof sizes[0]))
        return sizes[index];
    return 262144u;
}

int32_t PatternForSelection(intptr_t index)
{
    // The item index is used as the PatternKind itself, so the list must keep the enum's order,
    // with the all-patterns entry last at 6.
    if (index >= PATTERN_55 && index <= PATTERN_ALL)
        return static_cast<int32_t>(index);
    return PATTERN_ALL;
}

SpeedVerdict ChooseSpeedVerdict(int32_t autoMode, uint32_t passed, int32_t cancelRequested,
                                uint32_t configVerdict)
{
    // Order decides: a failed restore outranks a pass and a cancel. An AUTO test that did not pass
    // falls through to the cancel and fail lines shared with a manual test.
    if (autoMode) {
        if (configVerdict == CONFIG_RESTORE_FAILED)
            return {L"RESTORE FAIL",
                    L"AUTO RESULT: RESTORE FAILED - speed testing was stopped to protect the "
                    L"original EEPROM/config.",
                    1};
        if (passed) {
            if (configVerdict == CONFIG_FIXED_SUSPECT)
                return {L"SUSPECT", L"AUTO RESULT: SPEED PASS, CONFIG FIXED / SUSPECT CLONE.", 0};
            if (configVerdict == CONFIG_WRITABLE)
                return {L"PASS",
                        L"AUTO RESULT: PASS - config writable/restored and 1M/2M/3M zero errors.", 0};
            // Every configuration verdict not named above ends here, so a new one never counts as
            // a pass by default.
            return {L"CHECK CONFIG",
                    L"AUTO RESULT: speed test passed; config test was inconclusive/unsupported.", 0};
        }
    } else if (passed) {
        return {L"PASS", L"TEST RESULT: PASS - zero errors.", 0};
    }
    // Reached only without a pass: a cancel requested after the test had already passed does not
    // take the pass away.
    if (cancelRequested)
        return {L"FAIL", L"TEST RESULT: CANCELLED.", 0};
    return {L"FAIL", L"TEST RESULT: FAIL. Check mismatch/timeout/D2XX status.", 0};
}

SpeedVerdict ReviewedSpeedVerdict(SpeedVerdict verdict, int32_t autoMode, uint32_t findings)
{
    // The pass is recognised by its status text, so this must change together with the "PASS"
    // literal in ChooseSpeedVerdict. SUSPECT, FAIL and RESTORE FAIL go through untouched, the last
    // with its message box flag.
    if (autoMode && ConfigFindingsOverrulePass(findings) && wcscmp(verdict.status, L"PASS") == 0)
        return {L"CHECK CONFIG", kAutoCheckConfigLine, 0};
    return verdict;
}

const wchar_t *SpeedStartLine(int autoFlag)
{
    return autoFlag ? L"AUTO TEST started." : L"Speed test started.";
}
