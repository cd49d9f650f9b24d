// Bounded text appends and the conversion of driver texts.
#include <gtest/gtest.h>

#include <cstring>

#include "common/wtext.h"

TEST(TextAppend, StopsAtTheLastFreeUnitAndStaysTerminated)
{
    wchar_t buf[6] = L"ab";
    TextAppend(buf, 6, L"cdefgh");
    EXPECT_STREQ(L"abcde", buf);
    TextAppend(buf, 6, L"x");
    EXPECT_STREQ(L"abcde", buf);
    TextAppend(buf, 6, nullptr);
    EXPECT_STREQ(L"abcde", buf);
}

TEST(TextAppend, NumbersInDecimalAndFixedWidthHex)
{
    struct Case { uint64_t value; const wchar_t *text; } cases[] = {
        {0, L"0"}, {4, L"4"}, {4294967295u, L"4294967295"},
        {18446744073709551615ull, L"18446744073709551615"},
    };
    for (const Case &c : cases) {
        wchar_t buf[32] = L"";
        TextAppendU64(buf, 32, c.value);
        EXPECT_STREQ(c.text, buf);
    }
    wchar_t hex[16] = L"";
    TextAppendHex(hex, 16, 0xABCD, 4);
    TextAppendHex(hex, 16, 0x0, 4);
    TextAppendHex(hex, 16, 0x0A, 2);
    EXPECT_STREQ(L"ABCD00000A", hex);
}

TEST(ConvertDriverText, NeverReadsPastAnUnterminatedBuffer)
{
    // A driver that fills all 32 bytes leaves no NUL; the byte after the buffer
    // must not appear in the result.
    struct { char serial[32]; char after[8]; } raw;
    std::memset(raw.serial, 'S', sizeof raw.serial);
    std::memcpy(raw.after, "XXXXXXX", 8);
    wchar_t out[64];
    ConvertDriverText(raw.serial, sizeof raw.serial, out, 64);
    EXPECT_EQ(32u, wcslen(out));
    EXPECT_EQ(nullptr, wcschr(out, L'X'));

    char desc[96];
    std::memset(desc, 'D', sizeof desc);
    wchar_t item[96];
    ConvertDriverText(desc, sizeof desc, item, 96);
    EXPECT_EQ(95u, wcslen(item));  // the last unit is always the terminator

    ConvertDriverText("", 1, out, 64);
    EXPECT_STREQ(L"", out);
}
