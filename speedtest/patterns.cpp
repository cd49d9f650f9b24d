// The six loopback test patterns, the comparison of a sent block with what came
// back, and the patterns' display names. Pure: no global state, no allocation, no
// failure; the worker calls FillPattern before a run's timing starts and
// CompareBlock once per received chunk inside the timed loop.
#include "speedtest/patterns.h"

enum : uint32_t { XORSHIFT_ZERO_SEED = 0x6D2B79F5u };

void FillPattern(uint8_t *buffer, uint64_t length, uint32_t kind, uint32_t seed)
{
    if (!buffer || length == 0)
        return;
    switch (kind) {
    case PATTERN_55:
    case PATTERN_AA:
    case PATTERN_00:
    case PATTERN_FF: {
        static const uint8_t fixed[4] = {0x55, 0xAA, 0x00, 0xFF};
        for (uint64_t i = 0; i < length; i++)
            buffer[i] = fixed[kind];
        return;
    }
    case PATTERN_INCREMENT:
        for (uint64_t i = 0; i < length; i++)
            buffer[i] = static_cast<uint8_t>(i & 0xFF);
        return;
    case PATTERN_PSEUDO_RANDOM: {
        // The state starts from the seed on every call, so every pseudo-random
        // run of the test sends the same byte sequence.
        uint32_t state = seed;
        for (uint64_t i = 0; i < length; i++) {
            if (state == 0)
                state = XORSHIFT_ZERO_SEED;  // xorshift would stay at 0 forever
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            buffer[i] = static_cast<uint8_t>(state & 0xFF);
        }
        return;
    }
    default:
        for (uint64_t i = 0; i < length; i++)
            buffer[i] = 0x00;
        return;
    }
}

BlockCompareResult CompareBlock(const uint8_t *sent, const uint8_t *received, uint64_t length)
{
    BlockCompareResult result = {0, -1, 0, 0};
    if (!sent || !received) {
        // Nothing to compare against: every byte of the block counts as wrong.
        if (length != 0) {
            result.mismatches = length;
            result.firstOffset = 0;
        }
        return result;
    }
    for (uint64_t i = 0; i < length; i++) {
        if (sent[i] == received[i])
            continue;
        if (result.mismatches == 0) {
            result.firstOffset = static_cast<int64_t>(i);
            result.expected = sent[i];
            result.actual = received[i];
        }
        result.mismatches++;
    }
    return result;
}

const wchar_t *PatternName(uint32_t kind)
{
    static const wchar_t *const names[] = {
        L"0x55", L"0xAA", L"0x00", L"0xFF", L"Increment 00..FF", L"Pseudo-random",
    };
    if (kind < sizeof names / sizeof names[0])
        return names[kind];
    return L"Unknown";
}
