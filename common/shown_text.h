// Adapter text (serial numbers, descriptions and the strings of an adapter's
// configuration, from the driver or the EEPROM) is outside input: any program may
// have written it. Shown to a person it must neither steer a terminal nor start a
// line of its own, so every character that could is shown as a visible escape,
// and nothing is dropped. Records keep the exact text, escaped by their format.
#pragma once

#include <cstddef>
#include <cstdint>

enum : size_t { SHOWN_ESCAPE_BYTES = 8 };

// How one code point is shown: the escape written into out (NUL-terminated, at
// most 7 characters) and 1, or 0 (out empty) when it is shown as it is.
// Escaped: C0 controls and DEL as "\x1b", C1 controls as "\x85", the line and
// paragraph separators and the marks and overrides that reorder text as
// "\u2028", a half of a surrogate pair on its own as "\ud800", and the backslash
// as "\\" so that an escape written into the text itself cannot pass for one.
int ShownEscape(uint32_t codePoint, char *out);

// Appends text (UTF-16) as ShownEscape shows it. Bounded like TextAppend: the
// result is cut at cap - 1 units, never inside an escape.
void TextAppendShown(wchar_t *buf, size_t cap, const wchar_t *text);

// The same for UTF-8: appends text as shown into buf (NUL-terminated, cut at
// cap - 1 bytes, never inside an escape or a character). A byte that is not
// part of a well-formed UTF-8 sequence is shown as "\xff".
void Utf8AppendShown(char *buf, size_t cap, const char *text);
