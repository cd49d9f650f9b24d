// Test patterns and block comparison: pure functions, no allocation, no failure.
#pragma once

#include <cstdint>

enum PatternKind : uint32_t {
    PATTERN_55 = 0,
    PATTERN_AA = 1,
    PATTERN_00 = 2,
    PATTERN_FF = 3,
    PATTERN_INCREMENT = 4,
    PATTERN_PSEUDO_RANDOM = 5,
    PATTERN_ALL = 6,  // a selection only: the six patterns in turn
};

enum : uint32_t { PATTERN_SEED = 0xC0FFEE01u };

struct BlockCompareResult {
    uint64_t mismatches;
    int64_t firstOffset;  // -1 when there is none
    uint8_t expected;
    uint8_t actual;
};

void FillPattern(uint8_t *buffer, uint64_t length, uint32_t kind, uint32_t seed);
BlockCompareResult CompareBlock(const uint8_t *sent, const uint8_t *received, uint64_t length);
const wchar_t *PatternName(uint32_t kind);
