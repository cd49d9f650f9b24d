// The driver-trace format: one driver call as one line of text, and such a line
// back into its parts. The program writes these lines while it records its
// conversation with the driver; the virtual adapter library reads them to replay
// that conversation. The format itself is described in docs/driver-trace.md.
//
// Pure text work: no file, no clock, no driver call. Every parse is bounded by
// the length it is given and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/d2xx_abi.h"

// The first line of every trace file.
extern const char kTraceMagicLine[];  // "vqtrace 1"

enum : uint32_t {
    TRACE_FORMAT_VERSION = 1,
    // Longest line either side accepts: a read of 64 KiB that differs from what
    // was written, in hexadecimal, with room for the rest of the line.
    TRACE_MAX_LINE_BYTES = 140000,
    TRACE_MAX_FIELDS = 80,
    // The program's own buffers, which bound every text the recorder copies.
    TRACE_SERIAL_BYTES = 32,
    TRACE_DESCRIPTION_BYTES = 96,
    TRACE_RECORD_STRING_BYTES = 256,
};

// The entry points, numbered in the order of VQ_D2XX_ENTRY_POINTS.
enum TraceEntry {
#define VQ_TRACE_ENTRY_ENUM(name, params, required) TRACE_##name,
    VQ_D2XX_ENTRY_POINTS(VQ_TRACE_ENTRY_ENUM)
#undef VQ_TRACE_ENTRY_ENUM
        TRACE_ENTRY_COUNT
};
extern const char *const kTraceEntryNames[TRACE_ENTRY_COUNT];

// 64-bit FNV-1a of n bytes: the hash a trace records for bytes written, and for
// bytes read back that equal them.
uint64_t TraceHash(const void *bytes, size_t n);

// ---- Building a line ----
//
// A line is built into a caller's buffer. An append that does not fit sets
// `overflow` and leaves the text as it was; a caller writes no overflowed line.
struct TraceLine {
    char *buf;
    size_t cap;
    size_t len;
    bool overflow;
};

TraceLine TraceLineOn(char *buf, size_t cap);
// "<start> <duration> <entry>"
void TraceBegin(TraceLine *t, uint64_t startMicros, uint64_t durationMicros, int entry);
// " key=123"
void TraceAddU(TraceLine *t, const char *key, uint64_t value);
// " key=0x0403", exactly `digits` hexadecimal digits (more if the value needs them)
void TraceAddHex(TraceLine *t, const char *key, uint64_t value, int digits);
// " key=\"text\"": the bytes up to the first NUL but at most maxBytes, with '\\',
// '"' and every byte outside 0x20..0x7E written as \xHH.
void TraceAddText(TraceLine *t, const char *key, const char *text, size_t maxBytes);
// " key=0a1b..." (two lower-case digits per byte; nothing after = for no bytes)
void TraceAddBytes(TraceLine *t, const char *key, const void *bytes, size_t n);
// " -> <status>"
void TraceAddStatus(TraceLine *t, FT_STATUS status);
// Every field of a configuration record and its four strings, each string read
// up to its first NUL within TRACE_RECORD_STRING_BYTES (a null pointer as "").
void TraceAddRecord(TraceLine *t, const FT_PROGRAM_DATA &record);
// " *<count>" for a call repeated count times with the same answer.
void TraceAddRepeat(TraceLine *t, uint64_t count);
// The line end: "\n".
void TraceEnd(TraceLine *t);

// ---- Reading a line ----

struct TraceField {
    const char *key;
    size_t keyLen;
    const char *value;
    size_t valueLen;
};

struct ParsedTraceCall {
    uint64_t startMicros;
    uint64_t durationMicros;
    int entry;  // TraceEntry
    FT_STATUS status;
    uint64_t repeat;  // 1 unless the line ends in *N
    int argCount;
    int outCount;
    TraceField args[TRACE_MAX_FIELDS];
    TraceField outs[TRACE_MAX_FIELDS];
};

// Reads one call line of len bytes (without its line end). Returns nullptr, or a
// short English text saying what is wrong with the line.
const char *ParseTraceCall(const char *line, size_t len, ParsedTraceCall *out);

// n bytes of text as a number: decimal, or 0x hexadecimal of at most 16 digits,
// the whole text and nothing else; false when it is not one or does not fit 64 bits.
bool TraceNumber(const char *text, size_t n, uint64_t *value);
// The field of that key among fields, or nullptr.
const TraceField *FindTraceField(const TraceField *fields, int count, const char *key);
// A field's value as a number (decimal, or 0x hexadecimal); false if absent or
// not a number that fits 64 bits.
bool TraceFieldNumber(const TraceField *fields, int count, const char *key, uint64_t *value);
// A quoted text value decoded into dst (at most cap bytes; *len receives its
// length, which may be cap: no terminator is added). False if absent, not quoted,
// badly escaped or longer than cap.
bool TraceFieldText(const TraceField *fields, int count, const char *key, char *dst, size_t cap,
                    size_t *len);
// A hexadecimal bytes value decoded into dst (at most cap bytes).
bool TraceFieldBytes(const TraceField *fields, int count, const char *key, uint8_t *dst, size_t cap,
                     size_t *len);

// The record fields of a line (arguments of FT_EE_Program, answers of
// FT_EE_Read) into record; its four string pointers must point at buffers of
// TRACE_RECORD_STRING_BYTES each, which receive the strings NUL-terminated when
// they are shorter. False if a field is missing or does not fit.
bool TraceFieldsToRecord(const TraceField *fields, int count, FT_PROGRAM_DATA *record);

// True when the two field lists hold the same keys with the same values, in the
// same order.
bool TraceFieldsEqual(const TraceField *a, int countA, const TraceField *b, int countB);
