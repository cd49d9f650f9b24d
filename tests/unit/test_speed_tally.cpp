// The loopback test's bookkeeping: what a chunk adds to its run, runs to a baud,
// bauds to the test, and the live, run and summary records built from the sums.
#include <gtest/gtest.h>

#include <vector>

#include "speedtest/patterns.h"
#include "speedtest/speed_tally.h"

static ChunkReadback Readback(uint32_t received, uint64_t surplus = 0, int timedOut = 0)
{
    ChunkReadback r;
    r.received = received;
    r.surplus = surplus;
    r.timedOut = timedOut;
    return r;
}

TEST(TallyChunk, ChunkOutcomesIntoTheRun)
{
    std::vector<uint8_t> sent(4096);
    FillPattern(sent.data(), sent.size(), PATTERN_INCREMENT, PATTERN_SEED);
    std::vector<uint8_t> corrupted = sent;
    corrupted[904] ^= 0xFF;  // run offset 4096 + 904 = 5000
    corrupted[1000] ^= 0x01;
    struct Case {
        const char *what;
        const std::vector<uint8_t> *received;
        ChunkReadback readback;
        uint64_t rx, mismatches;
        int64_t first;
        uint8_t expected, actual;
    } cases[] = {
        {"all back unchanged", &sent, Readback(4096), 4096, 0, -1, 0, 0},
        {"two bytes changed", &corrupted, Readback(4096), 4096, 2, 5000, 0x88, 0x77},
        {"nothing back", &sent, Readback(0, 0, 1), 0, 4096, 4096, 0, 0},
        {"missing tail", &sent, Readback(4000, 0, 1), 4000, 96, 4096 + 4000, 0, 0},
        {"changed and missing", &corrupted, Readback(950), 950, 1 + 3146, 5000, 0x88, 0x77},
        {"driver reported 10 extra", &sent, Readback(4096, 10), 4096, 10, 4096 + 4096, 0, 0},
        {"received above n is capped", &sent, Readback(5000), 4096, 0, -1, 0, 0},
    };
    for (const Case &c : cases) {
        RunTally run = NewRunTally();
        run.tx = 8192;  // the chunk at position 4096 has been written
        TallyChunk(&run, sent.data(), c.received->data(), 4096, c.readback, 4096);
        EXPECT_EQ(c.rx, run.rx) << c.what;
        EXPECT_EQ(c.mismatches, run.mismatches) << c.what;
        EXPECT_EQ(c.first, run.first.offset) << c.what;
        EXPECT_EQ(c.expected, run.first.expected) << c.what;
        EXPECT_EQ(c.actual, run.first.actual) << c.what;
        EXPECT_EQ(8192u, run.tx) << c.what;
    }
}

TEST(TallyChunk, TheRunKeepsItsFirstMismatchAcrossChunks)
{
    std::vector<uint8_t> sent(8192, 0x55), received(4096, 0x55);
    RunTally run = NewRunTally();
    received[10] = 0x54;
    TallyChunk(&run, sent.data(), received.data(), 4096, Readback(4096), 0);
    received[10] = 0x55;
    received[0] = 0x00;
    TallyChunk(&run, sent.data() + 4096, received.data(), 4096, Readback(100), 4096);
    EXPECT_EQ(2u + 3996u, run.mismatches);
    EXPECT_EQ(10, run.first.offset);
    EXPECT_EQ(0x55, run.first.expected);
    EXPECT_EQ(0x54, run.first.actual);
    EXPECT_EQ(4196u, run.rx);
}

TEST(RunFailedAtEnd, AnyErrorTimeoutShortfallOrCancelFails)
{
    RunTally clean = NewRunTally();
    clean.tx = clean.rx = 65536;
    EXPECT_FALSE(RunFailedAtEnd(clean, 0));
    EXPECT_TRUE(RunFailedAtEnd(clean, 1));
    RunTally r = clean;
    r.mismatches = 1;
    EXPECT_TRUE(RunFailedAtEnd(r, 0));
    r = clean;
    r.timedOut = 1;
    EXPECT_TRUE(RunFailedAtEnd(r, 0));
    r = clean;
    r.rx = 65535;
    EXPECT_TRUE(RunFailedAtEnd(r, 0));
}

TEST(SpeedRecords, LiveAndRunRecordsCarryTheRun)
{
    RunTally run = NewRunTally();
    run.tx = 4096;
    run.rx = 0;
    run.mismatches = 4096;
    run.timedOut = 1;
    run.first.offset = 0;
    run.status = 4;
    TestStats live = LiveRecord(3000000, PATTERN_AA, run, 1002, 262144);
    EXPECT_EQ(3000000u, live.baud);
    EXPECT_EQ(1, live.pattern);
    EXPECT_EQ(4096u, live.txBytes);
    EXPECT_EQ(0u, live.rxBytes);
    EXPECT_EQ(4096u, live.mismatches);
    EXPECT_EQ(1u, live.timeouts);
    EXPECT_EQ(1002u, live.elapsedMs);
    EXPECT_EQ(262144u, live.testSize);
    EXPECT_EQ(0, live.firstMismatchOffset);
    EXPECT_EQ(0u, live.d2xxStatus);  // never a status in a live record
    EXPECT_EQ(0u, live.passed);
    TestStats rec = RunRecord(3000000, PATTERN_AA, run, 2500, 262144);
    EXPECT_EQ(4u, rec.d2xxStatus);
    EXPECT_EQ(2500u, rec.elapsedMs);
    EXPECT_EQ(0u, rec.passed);
}

TEST(SpeedRecords, SumsAcrossRunsAndBauds)
{
    BaudTally baud = NewBaudTally();
    RunTally a = NewRunTally(), b = NewRunTally();
    a.tx = a.rx = 65536;
    b.tx = 65536;
    b.rx = 65000;
    b.mismatches = 537;
    b.timedOut = 1;
    b.first = {65000, 0, 0};
    AddRunToBaud(&baud, a);
    AddRunToBaud(&baud, b);
    RunTally c = NewRunTally();
    c.first = {7, 0x55, 0x54};
    AddRunToBaud(&baud, c);  // a later run's first mismatch does not replace it
    EXPECT_EQ(131072u, baud.tx);
    EXPECT_EQ(130536u, baud.rx);
    EXPECT_EQ(537u, baud.mismatches);
    EXPECT_EQ(1u, baud.timeouts);
    EXPECT_EQ(65000, baud.first.offset);

    TestTally test = NewTestTally();
    BaudTally one = NewBaudTally();
    one.tx = one.rx = 1000;
    AddBaudToTest(&test, one, 40, 1000000);
    AddBaudToTest(&test, one, 25, 2000000);
    EXPECT_EQ(2000u, test.tx);
    EXPECT_EQ(65u, test.durationMs);
    EXPECT_EQ(2000000u, test.lastBaud);
}

TEST(SpeedRecords, SummaryOfEachEnding)
{
    BaudTally failing = NewBaudTally();
    failing.tx = 262144;
    failing.rx = 262144;
    failing.mismatches = 1;
    failing.first = {5000, 0x0A, 0xFA};
    TestTally done = NewTestTally();
    done.tx = done.rx = 3 * 65536;
    done.durationMs = 1234;
    done.lastBaud = 3000000;

    struct Case {
        const char *what;
        SpeedEnding ending;
        uint32_t status;
        int cancel;
        uint32_t baud;
        uint64_t tx, mismatches, elapsed;
        int64_t first;
        uint32_t d2xx, passed;
    } cases[] = {
        {"open failed", ENDING_OPEN_FAILED, 3, 0, 0, 0, 0, 0, -1, 3, 0},
        {"open gave no handle", ENDING_OPEN_FAILED, 0, 0, 0, 0, 0, 0, -1, 0, 0},
        {"stopped", ENDING_STOPPED_BEFORE_TESTING, 0, 0, 0, 0, 0, 0, -1, 0, 0},
        {"configuration failed", ENDING_CONFIGURATION_FAILED, 7, 0, 0, 0, 0, 0, -1, 7, 0},
        {"run failed", ENDING_RUN_FAILED, 0, 0, 0, 262144, 1, 0, 5000, 0, 0},
        {"short write", ENDING_RUN_FAILED, 0xFFFFFFFEu, 0, 0, 262144, 1, 0, 5000, 0xFFFFFFFEu, 0},
        {"completed", ENDING_COMPLETED, 0, 0, 3000000, 3 * 65536, 0, 1234, -1, 0, 1},
        {"completed but cancelled", ENDING_COMPLETED, 0, 1, 3000000, 3 * 65536, 0, 1234, -1, 0, 0},
    };
    for (const Case &c : cases) {
        TestStats s = SummaryRecord(c.ending, c.status, failing, done, c.cancel);
        EXPECT_EQ(c.baud, s.baud) << c.what;
        EXPECT_EQ(0, s.pattern) << c.what;
        EXPECT_EQ(c.tx, s.txBytes) << c.what;
        EXPECT_EQ(c.tx, s.rxBytes) << c.what;
        EXPECT_EQ(c.mismatches, s.mismatches) << c.what;
        EXPECT_EQ(c.elapsed, s.elapsedMs) << c.what;
        EXPECT_EQ(0u, s.testSize) << c.what;
        EXPECT_EQ(c.first, s.firstMismatchOffset) << c.what;
        EXPECT_EQ(c.d2xx, s.d2xxStatus) << c.what;
        EXPECT_EQ(c.passed, s.passed) << c.what;
    }
}

TEST(SpeedRecords, ACompletedTestPassesOnlyWithEveryByteBack)
{
    TestTally base = NewTestTally();
    base.tx = base.rx = 65536;
    base.lastBaud = 1000000;
    BaudTally none = NewBaudTally();
    EXPECT_EQ(1u, SummaryRecord(ENDING_COMPLETED, 0, none, base, 0).passed);
    TestTally t = base;
    t.mismatches = 1;
    EXPECT_EQ(0u, SummaryRecord(ENDING_COMPLETED, 0, none, t, 0).passed);
    t = base;
    t.timeouts = 1;
    EXPECT_EQ(0u, SummaryRecord(ENDING_COMPLETED, 0, none, t, 0).passed);
    t = base;
    t.rx = 65535;
    EXPECT_EQ(0u, SummaryRecord(ENDING_COMPLETED, 0, none, t, 0).passed);
    // Cancelled before any byte went out: nothing was tested, so nothing passed.
    EXPECT_EQ(0u, SummaryRecord(ENDING_COMPLETED, 0, none, NewTestTally(), 0).passed);
}

TEST(IdleWaitMicros, ShortWaitsOnlyWhileAChunksTailIsDue)
{
    // sinceWrite counts from the start of the chunk's write. A 4096-byte chunk is
    // on the line for 13,653 us at 3M, 20,480 at 2M and 40,960 at 1M, and due
    // back one 1 ms flush later; short waits start 1.5 ms before that.
    struct Case { uint32_t missing, chunk, baud; uint64_t sinceWrite; uint32_t wait; } cases[] = {
        // Handed over packet by packet: the missing bytes show the tail coming.
        {4, 4096, 3000000, 100, 100},       // the last partial packet of a chunk
        {128, 4096, 1000000, 500, 100},     // the transmit buffer's worth at 1M: 1.28 ms
        {150, 4096, 1000000, 0, 100},       // 1.5 ms of line time: still the tail
        {151, 4096, 1000000, 0, 40460},     // more than that is still streaming
        {1, 4096, 3000000, 19000, 100},     // 13.7 ms line + 1 ms flush + 5 ms slack ...
        {1, 4096, 3000000, 19700, 1000},    // ... past that the chunk is overdue
        {4, 4096, 0, 0, 1000},              // no baud: never a short wait
        // Handed over whole at the transfer's end: nothing shows before, so the
        // clock decides. Nothing back yet: one wait until shortly before it is due.
        {4096, 4096, 3000000, 0, 13153},     // 14,653 due, less 1,500
        {4096, 4096, 3000000, 12000, 1153},
        {4096, 4096, 3000000, 13100, 100},   // 53 us before: no wait below the short one
        {4096, 4096, 3000000, 13153, 750},   // the window opens: half the 1.5 ms left
        {4096, 4096, 3000000, 13903, 375},   // ... and half again
        {4096, 4096, 3000000, 14500, 100},   // 153 us left: down to the short wait
        {4096, 4096, 3000000, 14653, 100},   // the flush is due
        {4096, 4096, 3000000, 19653, 100},   // the last moment before overdue ...
        {4096, 4096, 3000000, 19654, 1000},  // ... and overdue
        {4096, 4096, 2000000, 0, 19980},     // 2M: opens at 19,980
        {4096, 4096, 2000000, 19980, 750},
        {4096, 4096, 1000000, 0, 40460},     // 1M: opens at 40,460 ...
        {4096, 4096, 1000000, 40460, 750},
        {4096, 4096, 1000000, 46960, 100},   // ... and is overdue after 46,960
        {4096, 4096, 1000000, 46961, 1000},
        {300, 300, 1000000, 1400, 1100},     // a short last chunk is due sooner:
        {300, 300, 1000000, 2500, 750},      // 3 ms line + 1 ms flush - 1.5 ms
        {2000, 4096, 1000000, 41000, 480},   // bytes missing mid-window: the clock wins
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.wait, IdleWaitMicros(c.missing, c.chunk, c.baud, c.sinceWrite))
            << c.missing << " of " << c.chunk << " missing at " << c.baud << ", " << c.sinceWrite << " us";
}
