// The original configuration line, and the record texts after a rescue.
#include "console/original.h"

#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "console/protocol.h"
#include "records/verdict.h"

enum : size_t { RECORD_BYTES = 104 };

static const char kHex[] = "0123456789abcdef";

// Appends n bytes as hex after a tab; 0 when it does not fit.
static int AppendHexField(char *buf, size_t cap, size_t *used, const unsigned char *bytes, size_t n)
{
    if (*used + 1 + 2 * n + 1 > cap)
        return 0;
    buf[(*used)++] = '\t';
    for (size_t i = 0; i < n; i++) {
        buf[(*used)++] = kHex[bytes[i] >> 4];
        buf[(*used)++] = kHex[bytes[i] & 15];
    }
    buf[*used] = '\0';
    return 1;
}

static const char *ImageString(const EepromImage &image, int i)
{
    const char *strings[4] = {image.manufacturer, image.manufacturerId, image.description,
                              image.serialNumber};
    return strings[i];
}

size_t FormatOriginalLine(const EepromImage &image, char *buf, size_t cap)
{
    if (cap < 2) {
        if (cap)
            buf[0] = '\0';
        return 0;
    }
    buf[0] = CLI_LINE_ORIGINAL[0];
    buf[1] = '\0';
    size_t used = 1;
    FT_PROGRAM_DATA record = image.record.data;
    record.Manufacturer = record.ManufacturerId = record.Description = record.SerialNumber = nullptr;
    unsigned char bytes[RECORD_BYTES];
    memcpy(bytes, &record, RECORD_BYTES);
    int ok = AppendHexField(buf, cap, &used, bytes, RECORD_BYTES);
    for (int i = 0; ok && i < 4; i++) {
        const char *s = ImageString(image, i);
        ok = AppendHexField(buf, cap, &used, reinterpret_cast<const unsigned char *>(s),
                            strnlen(s, CONFIG_STRING_BYTES - 1));
    }
    if (!ok) {
        buf[0] = '\0';
        return 0;
    }
    return used;
}

// Decodes a hex field into at most cap bytes; the count, or -1.
static long DecodeHex(const char *text, unsigned char *out, size_t cap)
{
    size_t len = strlen(text);
    if (len % 2 || len / 2 > cap)
        return -1;
    for (size_t i = 0; i < len; i += 2) {
        int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return static_cast<long>(len / 2);
}

// A whole field of hexadecimal digits (at most 8) as a number.
static int HexField(const char *text, uint32_t *value)
{
    size_t n = strlen(text);
    if (n == 0 || n > 8)
        return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        int d = HexDigitValue(text[i]);
        if (d < 0)
            return 0;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return 1;
}

int ParseWordsFields(const char *const *fields, int count, CliOriginalWords *out)
{
    memset(out, 0, sizeof *out);
    uint32_t even = 0, first = 0, second = 0;
    if (count < 3 || !HexField(fields[0], &even) || !HexField(fields[1], &first) ||
        !HexField(fields[2], &second))
        return 0;
    // Only a user-area pair is ever probed: anything else is not put back.
    if (even % 2 != 0 || even + 1 >= EE_USER_AREA_END_WORD || even < EE_STRINGS_FIRST_BYTE / 2 ||
        first > 0xFFFFu || second > 0xFFFFu)
        return 0;
    out->have = 1;
    out->evenWord = even;
    out->words[0] = static_cast<uint16_t>(first);
    out->words[1] = static_cast<uint16_t>(second);
    return 1;
}

int ParseOriginalFields(const char *const *fields, int count, EepromImage *out)
{
    memset(out, 0, sizeof *out);
    if (count < 5)
        return 0;
    unsigned char record[RECORD_BYTES];
    if (DecodeHex(fields[0], record, RECORD_BYTES) != static_cast<long>(RECORD_BYTES))
        return 0;
    memcpy(&out->record.data, record, RECORD_BYTES);
    out->record.data.Manufacturer = out->record.data.ManufacturerId = nullptr;
    out->record.data.Description = out->record.data.SerialNumber = nullptr;
    char *strings[4] = {out->manufacturer, out->manufacturerId, out->description,
                        out->serialNumber};
    for (int i = 0; i < 4; i++) {
        // One byte short of the buffer: the string always keeps its NUL.
        long n = DecodeHex(fields[1 + i], reinterpret_cast<unsigned char *>(strings[i]),
                           CONFIG_STRING_BYTES - 1);
        if (n < 0 || memchr(strings[i], '\0', static_cast<size_t>(n))) {
            memset(out, 0, sizeof *out);
            return 0;
        }
    }
    return 1;
}

void DescribeRescue(CliRescueOutcome outcome, int ended, unsigned long exitCode, uint32_t status,
                    CliRecord *r)
{
    char cause[96];
    if (ended)
        snprintf(cause, sizeof cause,
                 "the test process ended during a configuration change (exit code %lu)", exitCode);
    else
        snprintf(cause, sizeof cause,
                 "the test process stopped answering during a configuration change");
    const char *why = "";
    char open[64];
    switch (outcome) {
    case RESCUE_KEPT:
        SetCliVerdict(r, CLI_VERDICT_ERROR);
        snprintf(r->detail, sizeof r->detail,
                 "%s; the configuration was checked after the test process ended and is the "
                 "original",
                 cause);
        return;
    case RESCUE_PUT_BACK:
        SetCliVerdict(r, CLI_VERDICT_ERROR);
        snprintf(r->detail, sizeof r->detail,
                 "%s; the original configuration was put back and verified after the test "
                 "process ended",
                 cause);
        return;
    case RESCUE_CHILD_ALIVE:
        why = "the test process still holds the adapter";
        break;
    case RESCUE_NO_ORIGINAL:
        why = "the original configuration never reached this process";
        break;
    case RESCUE_NO_DRIVER:
        why = "the driver library is not loaded";
        break;
    case RESCUE_NOT_FOUND:
        why = "the adapter is no longer attached at this port with this serial";
        break;
    case RESCUE_OPEN_FAILED:
        snprintf(open, sizeof open, "the adapter could not be opened (driver status %lu)",
                 static_cast<unsigned long>(status));
        why = open;
        break;
    case RESCUE_NOT_CONFIRMED:
        why = "reading or writing the configuration failed, or it still differs";
        break;
    case RESCUE_NO_ANSWER:
        why = "the driver did not answer";
        break;
    }
    SetCliVerdict(r, CLI_VERDICT_RESTORE_FAIL);
    snprintf(r->detail, sizeof r->detail,
             "%s; the original configuration is not confirmed: %s. Check this adapter", cause, why);
}

void DescribeUnconfirmedEnd(int ended, unsigned long exitCode, CliRecord *r)
{
    char cause[96];
    if (ended)
        snprintf(cause, sizeof cause, "the test process ended without a result (exit code %lu)",
                 exitCode);
    else
        snprintf(cause, sizeof cause, "the test process stopped answering");
    SetCliVerdict(r, CLI_VERDICT_RESTORE_FAIL);
    snprintf(r->detail, sizeof r->detail,
             "%s after its configuration change ended with the original configuration not "
             "confirmed. Check this adapter",
             cause);
}
