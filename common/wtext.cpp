/*
 * Builds up text in fixed UTF-16 buffers and converts driver text into them. The number appends
 * format into a small local array and hand it to TextAppend, which finds the current end, copies
 * what fits and terminates. A buffer must therefore hold text, if only an empty one, before its
 * first append, while ConvertDriverText overwrites its destination.
 */
#include "common/wtext.h"

#include <windows.h>

static size_t BoundedLength(const wchar_t *buf, size_t cap)
{
    size_t n = 0;
    while (n + 1 < cap && buf[n] != L'\0')
        n++;
    return n;
}

void TextAppend(wchar_t *buf, size_t cap, const wchar_t *text)
{
    if (!buf || cap == 0)
        return;
    size_t n = BoundedLength(buf, cap);
    if (text) {
        while (n + 1 < cap && *text)
            buf[n++] = *text++;
    }
    buf[n] = L'\0';
}

void TextAppendU64(wchar_t *buf, size_t cap, uint64_t value)
{
    wchar_t digits[21];
    size_t i = sizeof digits / sizeof digits[0] - 1;
    digits[i] = L'\0';
    do {
        digits[--i] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    TextAppend(buf, cap, digits + i);
}

void TextAppendHex(wchar_t *buf, size_t cap, uint32_t value, int digits)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    wchar_t text[9];
    // digits indexes text[9], so it is held to 1 to 8. Higher digits of value are dropped: 0x12345
    // in four digits gives 2345.
    if (digits < 1)
        digits = 1;
    if (digits > 8)
        digits = 8;
    for (int i = digits - 1; i >= 0; i--) {
        text[i] = hex[value & 0xF];
        value >>= 4;
    }
    text[digits] = L'\0';
    TextAppend(buf, cap, text);
}

void ConvertDriverText(const char *src, size_t srcBytes, wchar_t *dst, size_t cap)
{
    if (!dst || cap == 0)
        return;
    dst[0] = L'\0';
    if (!src)
        return;
    // A driver may fill its whole buffer without a terminating NUL: never read
    // past srcBytes.
    int len = 0;
    while (static_cast<size_t>(len) < srcBytes && src[len] != '\0')
        len++;
    if (len > 0) {
        int n = MultiByteToWideChar(CP_ACP, 0, src, len, dst, static_cast<int>(cap));
        if (n <= 0)
            dst[0] = L'\0';
        else if (static_cast<size_t>(n) < cap)
            dst[n] = L'\0';
    }
    // Given an explicit length, MultiByteToWideChar adds no terminator, so a result of exactly cap
    // units gives up its last one here.
    dst[cap - 1] = L'\0';
}
