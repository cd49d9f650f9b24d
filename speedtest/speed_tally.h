// The bookkeeping of a loopback test, kept apart from the driver calls so that
// tests can feed it chunks directly: what one chunk adds to its run, what a run
// adds to its baud and a baud to the test, and the three kinds of statistics
// record built from those sums (live, run and summary). Pure functions.
#pragma once

#include <cstdint>

#include "core/test_stats.h"

constexpr uint32_t SPEED_CHUNK_BYTES = 4096;
constexpr uint32_t SPEED_STATUS_ALLOC_FAILED = 0xFFFFFFFFu;  // a test buffer could not be allocated
constexpr uint32_t SPEED_STATUS_SHORT_WRITE = 0xFFFFFFFEu;   // FT_Write wrote other than asked

// The first byte error of a run or a baud: offset within the run's pattern buffer
// (-1 for none) with the byte sent and the byte received there.
struct FirstMismatch {
    int64_t offset;
    uint8_t expected;
    uint8_t actual;
};

struct RunTally {
    uint64_t tx;
    uint64_t rx;
    uint64_t mismatches;
    uint64_t timedOut;  // 0 or 1: the chunk that ended the run missed its deadline
    FirstMismatch first;
    uint32_t status;  // the failing call's status, or one of the local codes; 0 otherwise
    int failed;
};

struct BaudTally {
    uint64_t tx;
    uint64_t rx;
    uint64_t mismatches;
    uint64_t timeouts;
    FirstMismatch first;  // of the first run that had one
};

struct TestTally {
    uint64_t tx;
    uint64_t rx;
    uint64_t mismatches;
    uint64_t timeouts;
    uint64_t durationMs;  // summed baud durations
    uint32_t lastBaud;    // the last baud that reached its end
};

// What read-back of one chunk produced.
struct ChunkReadback {
    uint32_t received;  // bytes accepted into the receive buffer, never above the chunk length
    uint64_t surplus;   // bytes FT_Read claimed beyond what it was asked for (a broken driver)
    int timedOut;
};

enum SpeedEnding {
    ENDING_OPEN_FAILED,
    ENDING_STOPPED_BEFORE_TESTING,
    ENDING_CONFIGURATION_FAILED,
    ENDING_RUN_FAILED,
    ENDING_COMPLETED,
};

// How long the read-back loop waits after a poll found the queue empty, in
// microseconds, given the time since the chunk's write began. While the chunk
// cannot be back yet, one wait to FINE_LEAD_US before it is due (its line time
// plus one latency flush: a driver that holds the bytes until a USB transfer ends
// shows nothing before); from there, waits of half the time left until it is due,
// then short ones (FINE_WAIT_US), so the end of a chunk is seen promptly. Short
// waits too while the missing bytes need at most FINE_TAIL_US of line time (a
// driver that hands bytes over packet by packet shows the tail coming). 1 ms once
// the chunk is overdue or nothing is known of the line, so a silent line costs
// next to nothing.
uint32_t IdleWaitMicros(uint32_t missingBytes, uint32_t chunkBytes, uint32_t baud,
                        uint64_t microsSinceWrite);

RunTally NewRunTally();
BaudTally NewBaudTally();
TestTally NewTestTally();

// Accounts one chunk of n bytes sent from sent (the pattern buffer at position)
// and read back into received: byte errors, missing bytes and bytes a driver
// reported beyond what was asked all count as mismatches.
void TallyChunk(RunTally *run, const uint8_t *sent, const uint8_t *received, uint32_t n,
                const ChunkReadback &readback, uint64_t position);
// Whether a run that was not ended by a driver error failed.
int RunFailedAtEnd(const RunTally &run, int cancelSeen);
void AddRunToBaud(BaudTally *baud, const RunTally &run);
void AddBaudToTest(TestTally *test, const BaudTally &baud, uint64_t baudMs, uint32_t baudRate);

TestStats LiveRecord(uint32_t baud, uint32_t pattern, const RunTally &run, uint64_t runMs,
                     uint64_t testSize);
TestStats RunRecord(uint32_t baud, uint32_t pattern, const RunTally &run, uint64_t baudMs,
                    uint64_t testSize);
// The summary of the ending. status is the failing call's status (open,
// configuration, run), failingBaud the sums of the baud whose run failed, test the
// totals of a completed test; cancelSeen is taken after the handle was closed.
TestStats SummaryRecord(SpeedEnding ending, uint32_t status, const BaudTally &failingBaud,
                        const TestTally &test, int cancelSeen);
