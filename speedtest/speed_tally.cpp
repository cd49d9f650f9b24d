// Bookkeeping of the loopback test: chunk into run, run into baud, baud into test,
// and the records the UI thread renders. Pure.
#include "speedtest/speed_tally.h"

#include "speedtest/patterns.h"

static const FirstMismatch kNoMismatch = {-1, 0, 0};

enum : uint64_t {
    FINE_WAIT_US = 100,
    COARSE_WAIT_US = 1000,
    FINE_TAIL_US = 1500,       // line time of the bytes that may still be on their way
    FINE_LEAD_US = 1500,       // short waits start this long before the chunk is due back
    LATENCY_FLUSH_US = 1000,   // the adapter sends a partial packet after its latency timer
    OVERDUE_SLACK_US = 5000,   // past this the chunk is late: bytes are not coming soon
    BITS_PER_BYTE = 10,        // 8N1
};

uint32_t IdleWaitMicros(uint32_t missingBytes, uint32_t chunkBytes, uint32_t baud,
                        uint64_t microsSinceWrite)
{
    if (baud == 0)
        return COARSE_WAIT_US;
    uint64_t missingUs = static_cast<uint64_t>(missingBytes) * BITS_PER_BYTE * 1000000u / baud;
    uint64_t chunkUs = static_cast<uint64_t>(chunkBytes) * BITS_PER_BYTE * 1000000u / baud;
    // The whole chunk is back, at the latest in the normal course, once it has
    // crossed the line and the latency timer has flushed its last partial packet.
    uint64_t dueUs = chunkUs + LATENCY_FLUSH_US;
    if (microsSinceWrite > dueUs + OVERDUE_SLACK_US)
        return COARSE_WAIT_US;
    // A driver that hands over packet by packet shows the tail coming.
    if (missingUs <= FINE_TAIL_US)
        return FINE_WAIT_US;
    // One that hands over whole USB transfers shows nothing until the flush that
    // ends the transfer, so the clock decides. Until a little before the chunk is
    // due there is nothing to see: one wait to that moment. From there the waits
    // halve the time left until the flush is due, down to the short one, and stay
    // short until the chunk is overdue. Every wake-up costs the machine a little;
    // with dozens of adapters under test at once, a millisecond poll all through
    // each chunk would cost more than the line itself.
    uint64_t windowUs = dueUs > FINE_LEAD_US ? dueUs - FINE_LEAD_US : 0;
    if (microsSinceWrite < windowUs) {
        uint64_t untilWindow = windowUs - microsSinceWrite;
        return static_cast<uint32_t>(untilWindow < FINE_WAIT_US ? FINE_WAIT_US : untilWindow);
    }
    uint64_t halfUntilDue = microsSinceWrite < dueUs ? (dueUs - microsSinceWrite) / 2 : 0;
    return static_cast<uint32_t>(halfUntilDue < FINE_WAIT_US ? FINE_WAIT_US : halfUntilDue);
}

RunTally NewRunTally()
{
    RunTally run = {};
    run.first = kNoMismatch;
    return run;
}

BaudTally NewBaudTally()
{
    BaudTally baud = {};
    baud.first = kNoMismatch;
    return baud;
}

TestTally NewTestTally()
{
    TestTally test = {};
    return test;
}

void TallyChunk(RunTally *run, const uint8_t *sent, const uint8_t *received, uint32_t n,
                const ChunkReadback &readback, uint64_t position)
{
    uint32_t got = readback.received < n ? readback.received : n;
    BlockCompareResult cmp = CompareBlock(sent, received, got);
    run->mismatches += cmp.mismatches;
    if (run->first.offset == -1 && cmp.firstOffset != -1) {
        run->first.offset = static_cast<int64_t>(position) + cmp.firstOffset;
        run->first.expected = cmp.expected;
        run->first.actual = cmp.actual;
    }
    // Bytes that never came back are errors too; the first one has no received
    // byte, so the two bytes keep what an earlier error set (0 otherwise).
    if (got < n) {
        run->mismatches += n - got;
        if (run->first.offset == -1)
            run->first.offset = static_cast<int64_t>(position + got);
    }
    // A driver that reports more bytes than it was asked for has broken its
    // contract: those bytes were not accepted, and they make the run fail.
    if (readback.surplus != 0) {
        run->mismatches += readback.surplus;
        if (run->first.offset == -1)
            run->first.offset = static_cast<int64_t>(position + got);
    }
    run->rx += got;
}

int RunFailedAtEnd(const RunTally &run, int cancelSeen)
{
    return cancelSeen || run.mismatches != 0 || run.timedOut != 0 || run.rx != run.tx ||
           run.status != 0;
}

void AddRunToBaud(BaudTally *baud, const RunTally &run)
{
    baud->tx += run.tx;
    baud->rx += run.rx;
    baud->mismatches += run.mismatches;
    baud->timeouts += run.timedOut;
    if (baud->first.offset == -1 && run.first.offset != -1)
        baud->first = run.first;
}

void AddBaudToTest(TestTally *test, const BaudTally &baud, uint64_t baudMs, uint32_t baudRate)
{
    test->tx += baud.tx;
    test->rx += baud.rx;
    test->mismatches += baud.mismatches;
    test->timeouts += baud.timeouts;
    test->durationMs += baudMs;
    test->lastBaud = baudRate;
}

static TestStats RecordOfRun(uint32_t baud, uint32_t pattern, const RunTally &run, uint64_t ms,
                             uint64_t testSize)
{
    TestStats s = {};
    s.baud = baud;
    s.pattern = static_cast<int32_t>(pattern);
    s.txBytes = run.tx;
    s.rxBytes = run.rx;
    s.mismatches = run.mismatches;
    s.timeouts = run.timedOut;
    s.elapsedMs = ms;
    s.testSize = testSize;
    s.firstMismatchOffset = run.first.offset;
    s.expectedByte = run.first.expected;
    s.actualByte = run.first.actual;
    return s;
}

TestStats LiveRecord(uint32_t baud, uint32_t pattern, const RunTally &run, uint64_t runMs,
                     uint64_t testSize)
{
    return RecordOfRun(baud, pattern, run, runMs, testSize);  // status 0 in every live record
}

TestStats RunRecord(uint32_t baud, uint32_t pattern, const RunTally &run, uint64_t baudMs,
                    uint64_t testSize)
{
    TestStats s = RecordOfRun(baud, pattern, run, baudMs, testSize);
    s.d2xxStatus = run.status;
    return s;
}

TestStats SummaryRecord(SpeedEnding ending, uint32_t status, const BaudTally &failingBaud,
                        const TestTally &test, int cancelSeen)
{
    TestStats s = EmptyTestStats();
    switch (ending) {
    case ENDING_OPEN_FAILED:
    case ENDING_CONFIGURATION_FAILED:
        s.d2xxStatus = status;
        break;
    case ENDING_STOPPED_BEFORE_TESTING:
        break;
    case ENDING_RUN_FAILED:
        s.txBytes = failingBaud.tx;
        s.rxBytes = failingBaud.rx;
        s.mismatches = failingBaud.mismatches;
        s.timeouts = failingBaud.timeouts;
        s.firstMismatchOffset = failingBaud.first.offset;
        s.expectedByte = failingBaud.first.expected;
        s.actualByte = failingBaud.first.actual;
        s.d2xxStatus = status;
        break;
    case ENDING_COMPLETED:
        s.baud = test.lastBaud;
        s.txBytes = test.tx;
        s.rxBytes = test.rx;
        s.mismatches = test.mismatches;
        s.timeouts = test.timeouts;
        s.elapsedMs = test.durationMs;
        // A pass needs every byte back unchanged and in time, no cancel, and at
        // least one byte actually sent: a test that tested nothing is no pass.
        s.passed = (!cancelSeen && test.mismatches == 0 && test.timeouts == 0 &&
                    test.rx == test.tx && test.tx != 0)
                       ? 1u
                       : 0u;
        break;
    }
    return s;
}
