// The bit clock's arithmetic and texts: each baud's round trip from its chunks',
// the fit of rate error and latency to three bauds, the limit, and what a
// person reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "speedtest/clock_fit.h"

namespace {

const uint32_t kBauds[3] = {1000000u, 2000000u, 3000000u};

// The round trip a chunk takes at each baud on an adapter whose clock is
// off by error (a fraction, negative: slow), with latencyAt(baud) microseconds
// on top.
template <typename Latency>
void RoundTrips(double error, Latency latencyAt, double out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = CLOCK_CHUNK_BITS * 1e6 / (kBauds[i] * (1 + error)) + latencyAt(kBauds[i]);
}

std::wstring Wide(const wchar_t *text)
{
    return text;
}

}  // namespace

TEST(ClockFit, RateErrorAndLatencyFromThreeRoundTrips)
{
    struct Case {
        const char *name;
        double error;
        double latency;       // microseconds at 1 Mbaud
        double driftPerMbaud; // microseconds more at each further Mbaud
        int32_t wantPpm;
        int32_t tolerancePpm;
        double wantCheck;     // microseconds
    } cases[] = {
        {"exact clock", 0.0, 1000, 0, 0, 1, 0},
        {"3% slow", -0.03, 1000, 0, -30000, 1, 0},
        {"2.5% fast", 0.025, 1000, 0, 25000, 1, 0},
        {"just inside the limit, slow", -0.0099, 2200, 0, -9900, 1, 0},
        {"genuine chip's own tolerance", 0.0025, 800, 0, 2500, 1, 0},
        // A latency that grows a little with the baud (a faster line, a fuller
        // last packet) biases the figure but stays well within the precision the
        // test promises; the check shows the drift.
        {"latency drifting up 10 us per Mbaud", 0.0, 1000, 10, 677, 20, -5},
        {"3% slow, latency drifting down 20 us per Mbaud", -0.03, 1500, -20, -31271, 40, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double trips[3];
        RoundTrips(c.error, [&](uint32_t baud) { return c.latency + c.driftPerMbaud * (baud / 1e6 - 1); },
                trips);
        ClockFit fit = FitBitClock(kBauds, trips, CLOCK_CHUNK_BITS);
        ASSERT_EQ(1, fit.measured);
        EXPECT_NEAR(c.wantPpm, fit.ppm, c.tolerancePpm);
        EXPECT_NEAR(c.wantCheck, fit.checkMicros, 0.5);
        if (c.driftPerMbaud == 0) {
            EXPECT_NEAR(c.latency, fit.latencyMicros, 0.5);
        }
    }
}

TEST(ClockFit, TimingsThatFitNoClockAreNotMeasured)
{
    struct Case {
        const char *name;
        double trips[3];
    } cases[] = {
        // Bytes at once (an instant line): the round trip does not grow with the
        // bit times, and a slope near zero would be a clock many times too fast.
        {"no line time", {12, 11, 12}},
        {"round trips shrinking with the line time", {900, 20000, 41000}},
        {"a baud without a round trip", {41960, 0, 14653}},
        // The middle baud a millisecond off the others' line: not one latency.
        {"middle baud off the line", {41960, 22480, 14653}},
        {"a line run 20 times faster than real time", {2048 + 1000, 1024 + 1000, 683 + 1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClockFit fit = FitBitClock(kBauds, c.trips, CLOCK_CHUNK_BITS);
        EXPECT_EQ(0, fit.measured);
        EXPECT_EQ(CLOCK_NOT_MEASURED, fit.ppm);
    }
    const uint32_t sameBauds[3] = {1000000u, 1000000u, 3000000u};
    const double trips[3] = {41960, 41960, 14653};
    EXPECT_EQ(0, FitBitClock(sameBauds, trips, CLOCK_CHUNK_BITS).measured);
}

TEST(ClockFit, ABaudsRoundTripIsItsQuickestChunks)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> trips;
        double want;
    } cases[] = {
        {"the quickest", {200, 180, 190, 170, 210}, 170},
        {"one chunk", {41960}, 41960},
        // A loaded PC only delays a chunk's end: stalled chunks leave it alone,
        // even when nearly half of them are stalled.
        {"stalls only delay", {150, 152, 151, 900, 2000, 153, 150, 3000}, 150},
        {"no chunk", {}, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.want, RoundTripMicros(c.trips.data(), static_cast<uint32_t>(c.trips.size())));
    }
}

// The polls that see a chunk's end come in a train about 0.17 ms apart whose
// phase against that end is set by each baud's waits: at one baud nearly every
// chunk is seen a whole poll late, at another most are seen at once. Read from
// the round trips, that difference between bauds is a rate error; the quickest
// chunk of each baud is seen at its end, whatever the phase, and gives the
// adapter's own clock. (A quarter of the way up, as the figure was once taken,
// these timings read an exact clock 0.64 % slow or 0.46 % fast, and a 3 % slow
// one 3.6 % or 2.6 % slow, by which baud is seen promptly.)
TEST(ClockFit, APollPhaseThatDiffersByBaudLeavesTheFigureAlone)
{
    struct Case {
        const char *name;
        double error;
        int promptChunks[3];  // of 64 at each baud, those seen within a few us of their end
    } cases[] = {
        {"exact, prompt at 3M only", 0.0, {1, 20, 40}},
        {"exact, prompt at 1M only", 0.0, {40, 20, 1}},
        {"3% slow, prompt at 3M only", -0.03, {2, 30, 48}},
        {"3% slow, prompt at 1M only", -0.03, {48, 30, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double trips[3];
        for (int b = 0; b < 3; b++) {
            double end = CLOCK_CHUNK_BITS * 1e6 / (kBauds[b] * (1 + c.error)) + 1000;
            std::vector<uint32_t> seen;
            for (int k = 0; k < 64; k++) {
                // A prompt poll a few microseconds after the end, a late one a
                // poll later; a few chunks held up by a loaded machine.
                double delay = k < c.promptChunks[b] ? 3 + k % 5 : k % 9 == 0 ? 900 : 165 + k % 11;
                seen.push_back(static_cast<uint32_t>(std::lround(end + delay)));
            }
            trips[b] = RoundTripMicros(seen.data(), static_cast<uint32_t>(seen.size()));
            EXPECT_NEAR(end, trips[b], 4) << kBauds[b];
        }
        ClockFit fit = FitBitClock(kBauds, trips, CLOCK_CHUNK_BITS);
        ASSERT_EQ(1, fit.measured);
        EXPECT_NEAR(c.error * 1e6, fit.ppm, 200);
        EXPECT_NEAR(1003, fit.latencyMicros, 4);
    }
}

TEST(ClockFit, LimitAndTexts)
{
    struct Case {
        int32_t ppm;
        int fails;
        const char *detail;
        const wchar_t *result;
    } cases[] = {
        {-30000, 1, "bit clock 3.0% slow (-30000 ppm)", L"\r\nBit clock: 3.0% slow (-30000 ppm)"},
        {25500, 1, "bit clock 2.6% fast (+25500 ppm)", L"\r\nBit clock: 2.6% fast (+25500 ppm)"},
        {10001, 1, "bit clock 1.0% fast (+10001 ppm)", L"\r\nBit clock: 1.0% fast (+10001 ppm)"},
        {-10001, 1, "bit clock 1.0% slow (-10001 ppm)", L"\r\nBit clock: 1.0% slow (-10001 ppm)"},
        {10000, 0, "bit clock 1.0% fast (+10000 ppm)", L"\r\nBit clock: 1.0% fast (+10000 ppm)"},
        {-1200, 0, "bit clock 0.12% slow (-1200 ppm)", L"\r\nBit clock: 0.12% slow (-1200 ppm)"},
        {40, 0, "bit clock 0.00% fast (+40 ppm)", L"\r\nBit clock: 0.00% fast (+40 ppm)"},
        {0, 0, "bit clock exact (0 ppm)", L"\r\nBit clock: exact (0 ppm)"},
        {CLOCK_NOT_MEASURED, 0, "", L"\r\nBit clock: not measured"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ppm);
        EXPECT_EQ(c.fails, ClockErrorFails(c.ppm));
        char detail[64] = "unset";
        FormatClockDetail(c.ppm, detail, sizeof detail);
        EXPECT_STREQ(c.detail, detail);
        wchar_t result[96] = L"";
        AppendClockResultLine(result, 96, c.ppm);
        EXPECT_EQ(Wide(c.result), Wide(result));
    }
    // The log line after the speed stage, and a cut that never overflows.
    ClockFit fit = {1, -30000, 1012.4, -3.2};
    wchar_t line[160];
    FormatClockLogLine(fit, line, 160);
    EXPECT_EQ(Wide(L"Bit clock: 3.0% slow (-30000 ppm) against the PC's clock; latency 1012 us, 2M check -3 us."),
              Wide(line));
    wchar_t small[12];
    FormatClockLogLine(fit, small, 12);
    EXPECT_EQ(Wide(L"Bit clock: "), Wide(small));
    ClockFit none = {0, CLOCK_NOT_MEASURED, 0, 0};
    FormatClockLogLine(none, line, 160);
    EXPECT_EQ(Wide(L"Bit clock: not measured."), Wide(line));
}

TEST(ClockFit, AClockBeyondTheLimitFailsOnlyAnAutoRun)
{
    SpeedVerdict pass = {L"PASS", L"AUTO RESULT: PASS - config writable/restored and 1M/2M/3M zero errors.", 0};
    SpeedVerdict fail = {L"FAIL", L"TEST RESULT: FAIL. Check mismatch/timeout/D2XX status.", 0};
    SpeedVerdict restore = {L"RESTORE FAIL", L"AUTO RESULT: RESTORE FAILED", 1};
    struct Case {
        const char *name;
        SpeedVerdict in;
        int32_t autoMode;
        int32_t ppm;
        const wchar_t *status;
        const wchar_t *line;
    } cases[] = {
        {"slow clock, AUTO", fail, 1, -30000, L"FAIL", kClockFailLine},
        {"fast clock, AUTO", fail, 1, 10001, L"FAIL", kClockFailLine},
        {"within the limit", pass, 1, -9999, L"PASS", pass.logLine},
        {"not measured", pass, 1, CLOCK_NOT_MEASURED, L"PASS", pass.logLine},
        {"single speed", fail, 0, -30000, L"FAIL", fail.logLine},
        {"restore failure stays", restore, 1, -30000, L"RESTORE FAIL", restore.logLine},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpeedVerdict v = ClockReviewedSpeedVerdict(c.in, c.autoMode, c.ppm);
        EXPECT_EQ(Wide(c.status), Wide(v.status));
        EXPECT_EQ(Wide(c.line), Wide(v.logLine));
    }
}
