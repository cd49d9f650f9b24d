// Bounded appends into fixed-size UTF-16 buffers. Every append stops at the last
// free unit and leaves the text terminated, so an over-long text is cut, never
// overflowed. A buffer of capacity cap holds at most cap - 1 characters.
#pragma once

#include <cstddef>
#include <cstdint>

void TextAppend(wchar_t *buf, size_t cap, const wchar_t *text);
void TextAppendU64(wchar_t *buf, size_t cap, uint64_t value);
// value as exactly `digits` upper-case hexadecimal digits, leading zeros kept.
void TextAppendHex(wchar_t *buf, size_t cap, uint32_t value, int digits);
// Converts an ANSI driver text of at most srcBytes bytes (it need not be
// terminated inside them) into dst with the system ANSI code page. A failed
// conversion gives an empty text; dst[cap - 1] is always NUL.
void ConvertDriverText(const char *src, size_t srcBytes, wchar_t *dst, size_t cap);
