// The bit clock's arithmetic and texts: each baud's round trip, the three-point fit, the limit,
// and the lines a person reads. See clock_fit.h for the measurement.
#include "speedtest/clock_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/wtext.h"

double RoundTripMicros(const uint32_t *trips, uint32_t count)
{
    return count ? *std::min_element(trips, trips + count) : 0;
}

ClockFit FitBitClock(const uint32_t bauds[3], const double roundTripMicros[3], uint32_t chunkBits)
{
    ClockFit fit = {0, CLOCK_NOT_MEASURED, 0, 0};
    double x[3], y[3];
    for (int i = 0; i < 3; i++) {
        if (bauds[i] == 0 || !(roundTripMicros[i] > 0))
            return fit;
        // A chunk's bit times at the nominal rate, in microseconds.
        x[i] = static_cast<double>(chunkBits) * 1e6 / bauds[i];
        y[i] = roundTripMicros[i];
    }
    if (x[0] == x[1] || x[1] == x[2] || x[0] == x[2])
        return fit;
    // Round trip y = k x + latency, with k = 1 / (1 + error): a slow clock
    // stretches every bit time by the same factor.
    double mx = (x[0] + x[1] + x[2]) / 3, my = (y[0] + y[1] + y[2]) / 3;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < 3; i++) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    double k = sxy / sxx;
    if (!(k > 0))
        return fit;
    fit.latencyMicros = my - k * mx;
    // The check: the middle baud against the line through the outer two.
    double outer = (y[2] - y[0]) / (x[2] - x[0]);
    fit.checkMicros = y[1] - (y[0] + outer * (x[1] - x[0]));
    double error = 1.0 / k - 1.0;
    if (std::fabs(fit.checkMicros) > CLOCK_CHECK_LIMIT_US || std::fabs(error) >= 0.5)
        return fit;
    fit.measured = 1;
    fit.ppm = static_cast<int32_t>(std::lround(error * 1e6));
    return fit;
}

int ClockErrorFails(int32_t ppm)
{
    return ppm != CLOCK_NOT_MEASURED && (ppm > CLOCK_LIMIT_PPM || ppm < -CLOCK_LIMIT_PPM);
}

static void ClockErrorText(int32_t ppm, char *buf, size_t cap)
{
    long magnitude = std::labs(static_cast<long>(ppm));
    if (ppm == 0) {
        snprintf(buf, cap, "exact (0 ppm)");
    } else if (magnitude >= 10000) {
        long tenths = (magnitude + 500) / 1000;
        snprintf(buf, cap, "%ld.%ld%% %s (%+ld ppm)", tenths / 10, tenths % 10,
                 ppm < 0 ? "slow" : "fast", static_cast<long>(ppm));
    } else {
        long hundredths = (magnitude + 50) / 100;
        snprintf(buf, cap, "%ld.%02ld%% %s (%+ld ppm)", hundredths / 100, hundredths % 100,
                 ppm < 0 ? "slow" : "fast", static_cast<long>(ppm));
    }
}

// The texts here are plain ASCII: widened unit by unit.
static void AppendAscii(wchar_t *buf, size_t cap, const char *text)
{
    wchar_t wide[128];
    size_t i = 0;
    for (; text[i] && i + 1 < sizeof wide / sizeof wide[0]; i++)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    wide[i] = L'\0';
    TextAppend(buf, cap, wide);
}

void AppendClockError(wchar_t *buf, size_t cap, int32_t ppm)
{
    if (ppm == CLOCK_NOT_MEASURED)
        return;
    char text[64];
    ClockErrorText(ppm, text, sizeof text);
    AppendAscii(buf, cap, text);
}

void FormatClockLogLine(const ClockFit &fit, wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = L'\0';
    TextAppend(buf, cap, L"Bit clock: ");
    if (!fit.measured) {
        TextAppend(buf, cap, L"not measured.");
        return;
    }
    AppendClockError(buf, cap, fit.ppm);
    char rest[96];
    snprintf(rest, sizeof rest, " against the PC's clock; latency %.0f us, 2M check %+.0f us.",
             fit.latencyMicros, fit.checkMicros);
    AppendAscii(buf, cap, rest);
}

void FormatClockDetail(int32_t ppm, char *buf, size_t cap)
{
    if (cap == 0)
        return;
    buf[0] = '\0';
    if (ppm == CLOCK_NOT_MEASURED)
        return;
    char text[64];
    ClockErrorText(ppm, text, sizeof text);
    snprintf(buf, cap, "bit clock %s", text);
}

void AppendClockResultLine(wchar_t *buf, size_t cap, int32_t ppm)
{
    TextAppend(buf, cap, L"\r\nBit clock: ");
    if (ppm == CLOCK_NOT_MEASURED)
        TextAppend(buf, cap, L"not measured");
    else
        AppendClockError(buf, cap, ppm);
}

const wchar_t kClockFailLine[] =
    L"AUTO RESULT: FAIL - the adapter's bit clock is more than 1% off its baud rate.";

SpeedVerdict ClockReviewedSpeedVerdict(SpeedVerdict verdict, int32_t autoMode, int32_t ppm)
{
    if (!autoMode || !ClockErrorFails(ppm) || verdict.restoreFailedBox)
        return verdict;
    SpeedVerdict failed = {L"FAIL", kClockFailLine, 0};
    return failed;
}
