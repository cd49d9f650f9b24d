// The loopback test patterns, the block comparison and the pattern names.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "speedtest/patterns.h"

// Pins down the bytes FillPattern writes, the counts and first difference CompareBlock returns,
// and the text PatternName gives. Most tests walk a table of inputs beside literal results and
// print the failing row or index. Fill buffers are usually preset to a marker value, so that
// unwritten or overrun bytes show. CompareBlock gets hand-made arrays, not FillPattern output, so
// a fault in one function does not disturb the tests of the other.
TEST(FillPattern, FixedBytePatternsAndKindsOutsideTheTable)
{
    struct Case { uint32_t kind; uint8_t byte; } cases[] = {
        {PATTERN_55, 0x55}, {PATTERN_AA, 0xAA}, {PATTERN_00, 0x00}, {PATTERN_FF, 0xFF},
        // 6 (the "all" selection) and everything above it fill with 0x00.
        {PATTERN_ALL, 0x00}, {7, 0x00}, {0xFFFFFFFFu, 0x00},
    };
    for (const Case &c : cases) {
        // 0x3C is none of the expected bytes, so a position the fill skipped fails the check
        // below.
        std::vector<uint8_t> buf(1000, 0x3C);
        FillPattern(buf.data(), buf.size(), c.kind, PATTERN_SEED);
        for (size_t i = 0; i < buf.size(); i++)
            ASSERT_EQ(c.byte, buf[i]) << "kind " << c.kind << " index " << i;
    }
}

TEST(FillPattern, WritesExactlyTheLengthAndNothingForNullOrZero)
{
    std::vector<uint8_t> buf(16, 0x3C);
    // Ten of sixteen bytes are filled: indexes 0 to 9 must turn 0xFF, and 10 to 15 must keep the
    // marker, which catches a write past the length.
    FillPattern(buf.data(), 10, PATTERN_FF, PATTERN_SEED);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(i < 10 ? 0xFF : 0x3C, buf[i]) << i;

    std::vector<uint8_t> untouched(16, 0x3C);
    FillPattern(untouched.data(), 0, PATTERN_FF, PATTERN_SEED);
    FillPattern(untouched.data(), 0, PATTERN_PSEUDO_RANDOM, PATTERN_SEED);
    EXPECT_EQ(std::vector<uint8_t>(16, 0x3C), untouched);
    FillPattern(nullptr, 4096, PATTERN_INCREMENT, PATTERN_SEED);  // must not crash
}

TEST(FillPattern, IncrementRestartsEvery256BytesFromTheBufferStart)
{
    // 300 bytes cross one restart: index 255 holds 0xFF, 256 holds 0x00 again, and the last one
    // holds 299 - 256 = 43, or 0x2B.
    std::vector<uint8_t> buf(300, 0xEE);
    FillPattern(buf.data(), buf.size(), PATTERN_INCREMENT, PATTERN_SEED);
    for (size_t i = 0; i < 256; i++)
        ASSERT_EQ(i, buf[i]) << i;
    for (size_t i = 256; i < 300; i++)
        ASSERT_EQ(i - 256, buf[i]) << i;
    EXPECT_EQ(0x2B, buf[299]);
}

TEST(FillPattern, PseudoRandomSequenceFromTheSeed)
{
    struct Case { uint32_t seed; std::vector<uint8_t> start; } cases[] = {
        {0xC0FFEE01u, {0x5E, 0x29, 0x0D, 0xB9, 0xF5, 0x5B, 0x96, 0x8F}},
        // A zero state would stay zero: it is replaced by 0x6D2B79F5 first.
        {0u, {0x1F, 0x19, 0x28, 0x9D}},
    };
    for (const Case &c : cases) {
        // The two buffers start out different, so they can only end up equal if both fills write
        // all 4096 bytes.
        std::vector<uint8_t> a(4096, 0), b(4096, 0xFF);
        FillPattern(a.data(), a.size(), PATTERN_PSEUDO_RANDOM, c.seed);
        for (size_t i = 0; i < c.start.size(); i++)
            EXPECT_EQ(c.start[i], a[i]) << "seed " << c.seed << " index " << i;
        // Every call starts again from its seed: the same bytes every time.
        FillPattern(b.data(), b.size(), PATTERN_PSEUDO_RANDOM, c.seed);
        EXPECT_EQ(a, b);
    }
    // The seed matters: another one gives another stream.
    std::vector<uint8_t> x(64), y(64);
    FillPattern(x.data(), x.size(), PATTERN_PSEUDO_RANDOM, 0xC0FFEE01u);
    FillPattern(y.data(), y.size(), PATTERN_PSEUDO_RANDOM, 0xC0FFEE02u);
    EXPECT_NE(x, y);
}

TEST(CompareBlock, CountsEveryDifferenceAndKeepsTheFirst)
{
    const uint8_t sent[] = {0x10, 0x20, 0x30, 0x40, 0x50};
    const uint8_t got[] = {0x10, 0x21, 0x30, 0x41, 0x50};
    const uint8_t same[] = {0x10, 0x20, 0x30, 0x40, 0x50};
    struct Case {
        const uint8_t *sent, *received;
        uint64_t length;
        uint64_t mismatches;
        // Zero-based offset of the first difference, or -1 when there is none; 0 is a real
        // position.
        int64_t first;
        // The differing pair at that offset. Both stay 0 when nothing differs and also when a
        // block is null, because there is no pair to report.
        uint8_t expected, actual;
    } cases[] = {
        {sent, got, 5, 2, 1, 0x20, 0x21},
        {sent, got, 1, 0, -1, 0, 0},     // only the equal first byte is compared
        {sent, got, 2, 1, 1, 0x20, 0x21},
        {sent, same, 5, 0, -1, 0, 0},
        {sent, got, 0, 0, -1, 0, 0},
        {sent, nullptr, 4096, 4096, 0, 0, 0},  // nothing received: every byte is wrong
        {nullptr, got, 7, 7, 0, 0, 0},
        {nullptr, nullptr, 0, 0, -1, 0, 0},
    };
    int row = 0;
    for (const Case &c : cases) {
        BlockCompareResult r = CompareBlock(c.sent, c.received, c.length);
        EXPECT_EQ(c.mismatches, r.mismatches) << "row " << row;
        EXPECT_EQ(c.first, r.firstOffset) << "row " << row;
        EXPECT_EQ(c.expected, r.expected) << "row " << row;
        EXPECT_EQ(c.actual, r.actual) << "row " << row;
        row++;
    }
}

TEST(CompareBlock, ReadsNothingBeyondTheLength)
{
    // The blocks end right at a no-access page: a read past the length would fault.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    DWORD page = si.dwPageSize;
    // Three pages are taken so that the middle one can be closed while the outer two stay usable.
    uint8_t *mem = static_cast<uint8_t *>(
        VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, mem);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(mem + page, page, PAGE_NOACCESS, &old));
    // The block fills the last 100 bytes of the first page, so a[100] would already lie in the
    // closed page.
    uint8_t *a = mem + page - 100;
    uint8_t *b = mem + 3 * page - 100;
    memset(a, 0x55, 100);
    memset(b, 0x55, 100);
    // The only difference sits in the last byte, so a comparison that stops one byte early would
    // report no mismatch instead of one at offset 99.
    b[99] = 0x54;
    BlockCompareResult r = CompareBlock(a, b, 100);
    EXPECT_EQ(1u, r.mismatches);
    EXPECT_EQ(99, r.firstOffset);
    VirtualFree(mem, 0, MEM_RELEASE);
}

TEST(PatternName, DisplayNamesAndUnknown)
{
    // Kinds are unsigned: -1 arrives as 0xFFFFFFFF, and 0x80000000 would turn negative in a signed
    // range check and slip under an upper limit.
    struct Case { uint32_t kind; const wchar_t *name; } cases[] = {
        {0, L"0x55"}, {1, L"0xAA"}, {2, L"0x00"}, {3, L"0xFF"},
        {4, L"Increment 00..FF"}, {5, L"Pseudo-random"},
        {6, L"Unknown"},  // the list item reads "All Patterns", the name does not
        {7, L"Unknown"}, {static_cast<uint32_t>(-1), L"Unknown"}, {0x80000000u, L"Unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name, PatternName(c.kind)) << c.kind;
}
