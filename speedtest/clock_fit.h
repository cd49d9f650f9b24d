// The adapter's bit clock measured against the PC's. A loopback on one adapter
// cannot see a wrong bit rate by its errors (one clock sends and receives), but
// the PC can time it: a chunk's round trip (from its write to the queue query
// that found its last bytes) is its bit times at the adapter's real rate plus a
// latency that hardly depends on the baud (the OUT transfer, the last short
// packet's latency timer, the PC's wait).
// One round trip a baud from each of three bauds gives the two unknowns, rate
// error and latency, with one point to spare as the check. Pure functions: the
// worker collects the timings, these do the arithmetic and the texts.
//
// A chunk's round trip ends when the queue query that completed it answered (a
// driver may hold that query until the bytes are there, so its start would say
// nothing). That query is one of a train of polls about 0.1 to 0.2 ms apart,
// and where the train falls against the chunk's end is set by the waits, which
// are reckoned from each baud's own due time: at one baud most chunks are seen
// just after their end, at another most of them a whole poll later. Any quantile
// of a baud's round trips but the lowest reads that phase, and it differs by
// baud, so it reads as a rate error (0.1 to 0.4 % either way on the virtual
// line, depending on how the machine's wake-ups fall). Everything else that
// disturbs a poll (a loaded PC waking the thread late, a write that returns
// late, a window drawing the live results) makes the moment later, never
// earlier. So a baud's round trip is its quickest chunk's: the one whose poll
// came soonest after its end, which is the end itself to within the few
// microseconds a poll takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/test_stats.h"
#include "speedtest/speed_results.h"

// The bit times from a chunk's start to the moment its last USB packet starts
// filling, at 8N1 (10 bits a byte). The chip sends 62 data bytes a packet; a
// 4096-byte chunk ends in a short packet of 4096 % 62 = 4 bytes, which the
// latency timer flushes a fixed time after its first byte arrived. So the part
// of the round trip that scales with the bit time ends with that byte (the
// 4093rd): the rest is latency, whatever the rate. (Taking all 4096 bytes
// would read every clock 0.07 % fast.)
constexpr uint32_t CLOCK_CHUNK_BITS = (4096u - 4096u % 62u + 1u) * 10u;
// Beyond this either way an AUTO run fails: a UART receiver tolerates about 2 to
// 2.5 % in total between two ends, so one end may use no more than about half.
constexpr int32_t CLOCK_LIMIT_PPM = 10000;
// The middle baud's round trip may sit this far off the line through the other two
// before the three timings are taken as not one clock and one latency (a
// latency that changes with the baud by this much says the timing is not the
// adapter's): the figure is then "not measured" rather than a guess.
// Under a steady load the check stays within tens of microseconds; a PC so busy
// that whole bauds are delayed unevenly shows there first.
constexpr double CLOCK_CHECK_LIMIT_US = 250.0;
// A round trip store per baud: room for 4 MiB of all six patterns.
constexpr uint32_t CLOCK_MAX_SAMPLES = 6u * 4194304u / 4096u;
struct ClockFit {
    int measured;         // 0: the timings could not give a figure
    int32_t ppm;          // rate error, parts per million; negative: the adapter is slow
    double latencyMicros; // the fitted latency per chunk
    double checkMicros;   // the middle baud's round trip less the line through the outer two
};

// One baud's round trip from its chunks' (microseconds): the quickest (see
// above for why not the median or a quarter of the way); 0 for none.
double RoundTripMicros(const uint32_t *trips, uint32_t count);

// Fits round trip = bits / (baud * (1 + error)) + latency to three (baud, round trip)
// points by least squares. Not measured when a baud has no round trip, the bauds
// are not distinct, the slope is not positive, or the check exceeds its limit.
ClockFit FitBitClock(const uint32_t bauds[3], const double roundTripMicros[3], uint32_t chunkBits);

// Whether a measured figure fails the run (beyond CLOCK_LIMIT_PPM either way).
int ClockErrorFails(int32_t ppm);

// "3.0% slow (-30000 ppm)", "0.12% fast (+1200 ppm)", "exact (0 ppm)": one
// decimal of a percent from 1 % up, two below. Nothing for CLOCK_NOT_MEASURED.
void AppendClockError(wchar_t *buf, size_t cap, int32_t ppm);
// The log line after AUTO's speed stage: "Bit clock: 3.0% slow (-30000 ppm)
// against the PC's clock; latency 1010 us, 2M check +12 us."; "Bit clock: not
// measured." for a fit that gave no figure.
void FormatClockLogLine(const ClockFit &fit, wchar_t *buf, size_t cap);
// The failure detail of a record, "bit clock 3.0% slow (-30000 ppm)" (UTF-8).
void FormatClockDetail(int32_t ppm, char *buf, size_t cap);
// The live results' summary line: "\r\nBit clock: ..." with the figure, or
// "not measured" (a single speed cannot separate the rate from the latency).
void AppendClockResultLine(wchar_t *buf, size_t cap, int32_t ppm);

// The verdict with the bit clock applied: an AUTO run whose clock is beyond the
// limit is FAIL with a line that says why (the worker has already cleared the
// summary's pass flag); a RESTORE FAIL and every other verdict stay as they are.
SpeedVerdict ClockReviewedSpeedVerdict(SpeedVerdict verdict, int32_t autoMode, int32_t ppm);
extern const wchar_t kClockFailLine[];
