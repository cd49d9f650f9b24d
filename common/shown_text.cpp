// Adapter text as shown to a person: every character that could steer a terminal
// or break a line becomes a visible escape.
#include "common/shown_text.h"

#include <cstdio>
#include <cstring>

static int ReordersOrBreaks(uint32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

int ShownEscape(uint32_t c, char *out)
{
    out[0] = '\0';
    if (c == '\\') {
        strcpy(out, "\\\\");
        return 1;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        snprintf(out, SHOWN_ESCAPE_BYTES, "\\x%02x", static_cast<unsigned>(c));
        return 1;
    }
    if (ReordersOrBreaks(c) || (c >= 0xD800 && c <= 0xDFFF)) {
        snprintf(out, SHOWN_ESCAPE_BYTES, "\\u%04x", static_cast<unsigned>(c));
        return 1;
    }
    return 0;
}

static size_t WideLength(const wchar_t *buf, size_t cap)
{
    size_t n = 0;
    while (n + 1 < cap && buf[n] != L'\0')
        n++;
    return n;
}

void TextAppendShown(wchar_t *buf, size_t cap, const wchar_t *text)
{
    if (!buf || cap == 0)
        return;
    size_t n = WideLength(buf, cap);
    for (const wchar_t *p = text; p && *p; p++) {
        uint32_t c = static_cast<uint16_t>(*p);
        int paired = 0;
        // Reading p[1] stays in bounds because *p is not NUL: at the end of the text it is the
        // terminator, which fails the range test.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
            paired = 1;  // a whole pair is an ordinary character
        char escape[SHOWN_ESCAPE_BYTES];
        // For a pair ShownEscape is not called and escape stays unset, so the branches below must
        // test paired first.
        size_t need = paired ? 2 : ShownEscape(c, escape) ? strlen(escape) : 1;
        // Stops before a piece that would take the terminator's place: with cap 8 and n 2, a
        // six-unit escape is refused whole.
        if (n + need >= cap)
            break;
        if (paired) {
            buf[n++] = p[0];
            buf[n++] = p[1];
            p++;
        } else if (escape[0]) {
            for (const char *e = escape; *e; e++)
                buf[n++] = static_cast<wchar_t>(*e);
        } else {
            buf[n++] = *p;
        }
    }
    buf[n] = L'\0';
}

// The length of the well-formed UTF-8 sequence at p and its code point, or 0.
static size_t DecodeUtf8(const unsigned char *p, uint32_t *codePoint)
{
    unsigned char b = p[0];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0)
        return 0;
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (size_t i = 1; i < len; i++) {
        // A NUL is no continuation byte, so a sequence cut off by the end of the text fails here
        // before anything past the terminator is read.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    // Smallest code point each length may carry, indexed by len: C0 AF decodes to 0x2F, below
    // 0x80, and is refused.
    static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;  // overlong, beyond Unicode, or an encoded surrogate
    *codePoint = c;
    return len;
}

void Utf8AppendShown(char *buf, size_t cap, const char *text)
{
    if (!buf || cap == 0)
        return;
    size_t n = strnlen(buf, cap - 1);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
    while (*p) {
        uint32_t c = 0;
        size_t len = DecodeUtf8(p, &c);
        char escape[SHOWN_ESCAPE_BYTES];
        if (len == 0)
            snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(*p));
        else
            ShownEscape(c, escape);
        size_t need = escape[0] ? strlen(escape) : len;
        if (n + need >= cap)
            break;
        if (escape[0])
            memcpy(buf + n, escape, need);
        else
            memcpy(buf + n, p, len);
        n += need;
        // After a malformed sequence only one byte is skipped, so the byte after it is tried as a
        // start of its own.
        p += len ? len : 1;
    }
    buf[n] = '\0';
}
