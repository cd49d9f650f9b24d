// The driver-trace format (common/driver_trace.h): a line built with each helper
// reads back to the same values, a damaged line is refused with a reason and
// never read past its length; and the recorder's pure parts: the queue of bytes
// written that tells an echo from other data, the profile-folder rewrite and the
// header's escaping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/driver_trace.h"
#include "d2xx/trace_echo.h"
#include "d2xx/trace_handles.h"
#include "d2xx/trace_header.h"

// Note: the common ParsedTraceCall shares its name with the virtual library trace's
// record in tests/support; it is kept out of standard containers here so that no
// template instance of one can stand in for the other's.

namespace {

std::string Field(const TraceField &f)
{
    return std::string(f.key, f.keyLen) + "=" + std::string(f.value, f.valueLen);
}

// The parse result as one text, to compare two parses of the same bytes.
std::string Outcome(const char *line, size_t len)
{
    static ParsedTraceCall call;
    const char *why = ParseTraceCall(line, len, &call);
    if (why)
        return std::string("refused: ") + why;
    std::string out = std::to_string(call.startMicros) + " " + std::to_string(call.durationMicros) +
                      " " + std::to_string(call.entry) + " " + std::to_string(call.status) + " *" +
                      std::to_string(call.repeat);
    for (int i = 0; i < call.argCount; i++)
        out += " a:" + Field(call.args[i]);
    for (int i = 0; i < call.outCount; i++)
        out += " o:" + Field(call.outs[i]);
    return out;
}

// The same line parsed from a block of exactly len bytes (nothing readable
// after it) and from a buffer whose bytes after len would change the result.
void ExpectBoundedParse(const std::string &line, const std::string &garbage)
{
    size_t len = line.size();
    char *exact = static_cast<char *>(malloc(len ? len : 1));
    memcpy(exact, line.data(), len);
    std::string padded = line + garbage;
    EXPECT_EQ(Outcome(exact, len), Outcome(padded.data(), len)) << line;
    free(exact);
}

FT_PROGRAM_DATA OddRecord(char (*strings)[TRACE_RECORD_STRING_BYTES])
{
    FT_PROGRAM_DATA r = {};
    r.Signature1 = 0x00000000;
    r.Signature2 = 0xFFFFFFFF;
    r.Version = 2;
    // Every adapter field a value of its own, so a swap of two shows.
    int k = 1;
#define VQ_TEST_SET(name) r.name = static_cast<decltype(r.name)>(k++ * 3);
    VQ_PROGRAM_DATA_FIELDS(VQ_TEST_SET)
#undef VQ_TEST_SET
    r.VendorId = 0x0403;
    r.ProductId = 0xFFFF;
    memset(strings, 0, 4 * TRACE_RECORD_STRING_BYTES);
    strcpy(strings[0], "Q\"uote\" and back\\slash");
    strcpy(strings[1], "\xc3\xa9\x80\xff\x01\x7f");
    strcpy(strings[2], "Virtual FT232R (genuine)");
    for (size_t i = 0; i < TRACE_RECORD_STRING_BYTES; i++)
        strings[3][i] = static_cast<char>('A' + i % 26);  // no NUL in the whole buffer
    r.Manufacturer = strings[0];
    r.ManufacturerId = strings[1];
    r.Description = strings[2];
    r.SerialNumber = strings[3];
    return r;
}

}  // namespace

TEST(DriverTraceFormat, EveryHelperReadsBackToItsValue)
{
    static char text[TRACE_MAX_LINE_BYTES + 2];
    TraceLine t = TraceLineOn(text, sizeof text);
    const uint8_t bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x0a, 0x20};
    TraceBegin(&t, 18446744073709551615ull, 0, TRACE_FT_Read);
    TraceAddU(&t, "h", 3);
    TraceAddHex(&t, "loc", 0x1011, 4);
    TraceAddHex(&t, "hash", 0x3c1f0a9e5b7d2280ull, 16);
    TraceAddText(&t, "serial", "A \"B\"\\C\t\xe9", TRACE_SERIAL_BYTES);
    TraceAddBytes(&t, "none", bytes, 0);
    TraceAddStatus(&t, 0xFFFFFFFFu);
    TraceAddBytes(&t, "data", bytes, sizeof bytes);
    TraceAddU(&t, "got", 6);
    TraceAddRepeat(&t, 41);
    TraceEnd(&t);
    ASSERT_FALSE(t.overflow);
    std::string line(text, t.len);
    ASSERT_EQ('\n', line.back());
    EXPECT_EQ(std::string::npos, line.find('\t'));  // escaped, never raw

    static ParsedTraceCall c;
    ASSERT_EQ(nullptr, ParseTraceCall(text, t.len - 1, &c)) << line;
    EXPECT_EQ(18446744073709551615ull, c.startMicros);
    EXPECT_EQ(0u, c.durationMicros);
    EXPECT_EQ(TRACE_FT_Read, c.entry);
    EXPECT_EQ(0xFFFFFFFFu, c.status);
    EXPECT_EQ(41u, c.repeat);
    ASSERT_EQ(5, c.argCount);
    ASSERT_EQ(2, c.outCount);
    uint64_t v = 0;
    EXPECT_TRUE(TraceFieldNumber(c.args, c.argCount, "h", &v) && v == 3);
    EXPECT_TRUE(TraceFieldNumber(c.args, c.argCount, "loc", &v) && v == 0x1011);
    EXPECT_EQ("loc=0x1011", Field(c.args[1]));
    EXPECT_TRUE(TraceFieldNumber(c.args, c.argCount, "hash", &v) && v == 0x3c1f0a9e5b7d2280ull);
    char serial[TRACE_SERIAL_BYTES];
    size_t n = 0;
    ASSERT_TRUE(TraceFieldText(c.args, c.argCount, "serial", serial, sizeof serial, &n));
    EXPECT_EQ(std::string("A \"B\"\\C\t\xe9"), std::string(serial, n));
    uint8_t back[16];
    ASSERT_TRUE(TraceFieldBytes(c.args, c.argCount, "none", back, sizeof back, &n));
    EXPECT_EQ(0u, n);
    ASSERT_TRUE(TraceFieldBytes(c.outs, c.outCount, "data", back, sizeof back, &n));
    ASSERT_EQ(sizeof bytes, n);
    EXPECT_EQ(0, memcmp(bytes, back, n));
    EXPECT_TRUE(TraceFieldNumber(c.outs, c.outCount, "got", &v) && v == 6);
    // A text longer than the destination, and a field that is absent, are refused.
    EXPECT_FALSE(TraceFieldText(c.args, c.argCount, "serial", serial, 4, &n));
    EXPECT_FALSE(TraceFieldNumber(c.args, c.argCount, "absent", &v));
    EXPECT_FALSE(TraceFieldBytes(c.outs, c.outCount, "data", back, 5, &n));
}

TEST(DriverTraceFormat, TheLongestReadLineFitsAndAnOverlongOneIsNotBuilt)
{
    // A 64 KiB read that differs from what was written: every byte in the line.
    static char text[TRACE_MAX_LINE_BYTES + 1];
    static uint8_t bytes[65536];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    TraceLine t = TraceLineOn(text, sizeof text);
    TraceBegin(&t, 999999999999ull, 999999999ull, TRACE_FT_Read);
    TraceAddU(&t, "h", 4294967295u);
    TraceAddU(&t, "n", 65536);
    TraceAddStatus(&t, 0);
    TraceAddU(&t, "got", 65536);
    TraceAddBytes(&t, "data", bytes, sizeof bytes);
    TraceEnd(&t);
    ASSERT_FALSE(t.overflow);
    static ParsedTraceCall c;
    ASSERT_EQ(nullptr, ParseTraceCall(text, t.len - 1, &c));
    static uint8_t back[65536];
    size_t n = 0;
    ASSERT_TRUE(TraceFieldBytes(c.outs, c.outCount, "data", back, sizeof back, &n));
    EXPECT_EQ(sizeof bytes, n);
    EXPECT_EQ(0, memcmp(bytes, back, n));

    // A line that does not fit its buffer is marked and left as it was.
    char small[32];
    t = TraceLineOn(small, sizeof small);
    TraceBegin(&t, 1, 2, TRACE_FT_Read);
    size_t before = t.len;
    TraceAddBytes(&t, "data", bytes, 64);
    EXPECT_TRUE(t.overflow);
    TraceAddU(&t, "got", 1);
    EXPECT_EQ(before + strlen(" data="), t.len);  // the key went in, nothing after it
}

TEST(DriverTraceFormat, RecordWithOddStringsRoundTrips)
{
    static char strings[4][TRACE_RECORD_STRING_BYTES];
    FT_PROGRAM_DATA r = OddRecord(strings);
    static char text[TRACE_MAX_LINE_BYTES];
    TraceLine t = TraceLineOn(text, sizeof text);
    TraceBegin(&t, 10, 20, TRACE_FT_EE_Program);
    TraceAddU(&t, "h", 1);
    TraceAddRecord(&t, r);
    TraceAddStatus(&t, 0);
    ASSERT_FALSE(t.overflow);
    static ParsedTraceCall c;
    ASSERT_EQ(nullptr, ParseTraceCall(text, t.len, &c)) << text;

    static char back[4][TRACE_RECORD_STRING_BYTES];
    memset(back, 0x55, sizeof back);
    FT_PROGRAM_DATA b = {};
    b.Manufacturer = back[0];
    b.ManufacturerId = back[1];
    b.Description = back[2];
    b.SerialNumber = back[3];
    ASSERT_TRUE(TraceFieldsToRecord(c.args + 1, c.argCount - 1, &b));
    EXPECT_EQ(r.Signature1, b.Signature1);
    EXPECT_EQ(r.Signature2, b.Signature2);
    EXPECT_EQ(r.Version, b.Version);
#define VQ_TEST_SAME(name) EXPECT_EQ(r.name, b.name) << #name;
    VQ_PROGRAM_DATA_FIELDS(VQ_TEST_SAME)
#undef VQ_TEST_SAME
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(strings[i], back[i]) << i;
    EXPECT_EQ(0, memcmp(strings[3], back[3], TRACE_RECORD_STRING_BYTES));

    // The record's field list is the one the program's record holds, in order.
    EXPECT_EQ("Signature1=0x00000000", Field(c.args[1]));
    EXPECT_EQ("VendorId=0x0403", Field(c.args[4]));
    EXPECT_EQ("Manufacturer", std::string(c.args[6].key, c.args[6].keyLen));
    EXPECT_EQ("RIsD2XX", std::string(c.args[c.argCount - 1].key, c.args[c.argCount - 1].keyLen));

    // A field missing or out of its type's range is refused.
    static ParsedTraceCall cut;
    std::string shorter(text, t.len);
    size_t at = shorter.find(" Cbus4=");
    shorter.erase(at, shorter.find(' ', at + 1) - at);
    ASSERT_EQ(nullptr, ParseTraceCall(shorter.data(), shorter.size(), &cut));
    EXPECT_FALSE(TraceFieldsToRecord(cut.args + 1, cut.argCount - 1, &b));
    std::string wide(text, t.len);
    at = wide.find(" MaxPower=") + strlen(" MaxPower=");
    wide.replace(at, wide.find(' ', at) - at, "65536");
    ASSERT_EQ(nullptr, ParseTraceCall(wide.data(), wide.size(), &cut));
    EXPECT_FALSE(TraceFieldsToRecord(cut.args + 1, cut.argCount - 1, &b));
}

TEST(DriverTraceFormat, DamagedLinesAreRefusedWithAReason)
{
    std::string tooMany = "1 2 FT_Close";
    for (uint32_t i = 0; i <= TRACE_MAX_FIELDS; i++)
        tooMany += " k" + std::to_string(i) + "=1";
    tooMany += " -> 0";
    std::string overLimit = "1 2 FT_Read h=1 n=70000 -> 0 got=70000 data=" +
                            std::string(TRACE_MAX_LINE_BYTES, 'a');
    struct Case {
        const char *name;
        std::string line;
    } cases[] = {
        {"empty", ""},
        {"spaces only", "   "},
        {"cut after the entry", "12 3 FT_Write"},
        {"cut inside the arguments", "12 3 FT_Write h=1 n=40"},
        {"cut after the arrow", "12 3 FT_Write h=1 n=4096 hash=0x3c1f0a9e5b7d2280 ->"},
        {"cut inside a text", "12 3 FT_GetDeviceInfoDetail index=0 -> 0 flags=0x0 serial=\"VQ00"},
        {"unknown entry", "12 3 FT_Fly h=1 -> 0"},
        {"entry of another case", "12 3 ft_close h=1 -> 0"},
        {"no status", "12 3 FT_Close h=1"},
        {"status not a number", "12 3 FT_Close h=1 -> ok"},
        {"status over 32 bits", "12 3 FT_Close h=1 -> 4294967296"},
        {"bad start", "12x 3 FT_Close h=1 -> 0"},
        {"negative duration", "12 -3 FT_Close h=1 -> 0"},
        {"overlong start", "18446744073709551616 3 FT_Close h=1 -> 0"},
        {"overlong hexadecimal", "0x10000000000000000 3 FT_Close h=1 -> 0"},
        {"bare 0x", "0x 3 FT_Close h=1 -> 0"},
        {"unclosed quote", "12 3 FT_GetDeviceInfoDetail index=0 -> 0 serial=\"VQ0\" desc=\"x\\\""},
        {"text after the count", "12 3 FT_GetQueueStatus h=1 -> 0 rx=0 *4 rx=1"},
        {"zero count", "12 3 FT_GetQueueStatus h=1 -> 0 rx=0 *0"},
        {"empty count", "12 3 FT_GetQueueStatus h=1 -> 0 rx=0 *"},
        {"count not a number", "12 3 FT_GetQueueStatus h=1 -> 0 rx=0 *x"},
        {"field without =", "12 3 FT_Close h1 -> 0"},
        {"field without key", "12 3 FT_Close =1 -> 0"},
        {"answer without =", "12 3 FT_Open index=0 -> 0 h"},
        {"tab", "12 3 FT_Close\th=1 -> 0"},
        {"carriage return", "12 3 FT_Close h=1 -> 0\r"},
        {"line feed inside", "12 3 FT_Close h=1\n -> 0"},
        {"NUL inside", std::string("12 3 FT_Close h=1 -> 0 x=\0y", 27)},
        {"too many fields", tooMany},
        {"line over the limit", overLimit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        static ParsedTraceCall call;
        const char *why = ParseTraceCall(c.line.data(), c.line.size(), &call);
        ASSERT_NE(nullptr, why);
        EXPECT_NE('\0', why[0]);
        // What follows the line in memory changes nothing.
        ExpectBoundedParse(c.line, " -> 0 x=1\" *2\n");
    }
    // The good line the cuts were taken from, and the limit itself, are accepted.
    static ParsedTraceCall call;
    std::string good = "12 3 FT_Write h=1 n=4096 hash=0x3c1f0a9e5b7d2280 -> 0 written=4096";
    EXPECT_EQ(nullptr, ParseTraceCall(good.data(), good.size(), &call));
    std::string atLimit = overLimit.substr(0, TRACE_MAX_LINE_BYTES);
    EXPECT_EQ(nullptr, ParseTraceCall(atLimit.data(), atLimit.size(), &call));
}

TEST(DriverTraceFormat, EveryCutOfAGoodLineIsReadOnlyUpToItsLength)
{
    const std::string lines[] = {
        "1262 19 FT_GetDeviceInfoDetail index=0 -> 0 flags=0x0 type=5 id=0x04036001 loc=0x1011 "
        "serial=\"VQ 0\\x22001\" desc=\"Virtual FT232R (genuine)\" handle=0",
        "171610 3 FT_GetQueueStatus h=1 -> 0 rx=0 *41",
        "185410 22 FT_Read h=1 n=4 -> 0 got=4 data=0a0b0c0d",
    };
    for (const std::string &line : lines) {
        for (size_t len = 0; len <= line.size(); len++) {
            ExpectBoundedParse(line.substr(0, len), line.substr(len) + "\" x=\"");
            ExpectBoundedParse(line.substr(0, len), "\\");
        }
    }
}

TEST(DriverRecorderParts, EchoQueueTellsAnEchoFromOtherBytes)
{
    // Each step on one queue of 8 bytes: push bytes, or take bytes and expect
    // whether they were the oldest held; then how many bytes are held.
    struct Step {
        char op;  // 'p' push, 't' take, 'c' clear
        const char *bytes;
        bool echo;
        size_t held;
    };
    struct Case {
        const char *name;
        Step steps[6];
        int count;
    } cases[] = {
        {"in order, in pieces", {{'p', "abcd", 0, 4}, {'t', "ab", 1, 2}, {'t', "cd", 1, 0}}, 3},
        {"nothing held", {{'t', "a", 0, 0}, {'t', "", 1, 0}}, 2},
        {"a differing read consumes as much",
         {{'p', "abcdef", 0, 6}, {'t', "abXd", 0, 2}, {'t', "ef", 1, 0}},
         3},
        {"more read than written", {{'p', "ab", 0, 2}, {'t', "abc", 0, 0}, {'p', "z", 0, 1}, {'t', "z", 1, 0}},
         4},
        {"full: the oldest are dropped",
         {{'p', "abcdefgh", 0, 8}, {'p', "ij", 0, 8}, {'t', "cdefghij", 1, 0}},
         3},
        {"wrapped around the ring",
         {{'p', "abcdef", 0, 6}, {'t', "abcd", 1, 2}, {'p', "ghijk", 0, 7}, {'t', "efghijk", 1, 0}},
         4},
        {"one push over the capacity keeps its newest bytes",
         {{'p', "xy", 0, 2}, {'p', "0123456789", 0, 8}, {'t', "23456789", 1, 0}},
         3},
        {"a purge of the receive queue", {{'p', "abcd", 0, 4}, {'c', "", 0, 0}, {'t', "ab", 0, 0}}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t storage[8];
        EchoQueue q;
        EchoQueueInit(&q, storage, sizeof storage);
        for (int i = 0; i < c.count; i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            if (s.op == 'p')
                EchoQueuePush(&q, s.bytes, strlen(s.bytes));
            else if (s.op == 'c')
                EchoQueueClear(&q);
            else
                EXPECT_EQ(s.echo, EchoQueueTake(&q, s.bytes, strlen(s.bytes)));
            EXPECT_EQ(s.held, q.count);
        }
    }
    // Without storage nothing is held and only an empty read is an echo.
    EchoQueue none;
    EchoQueueInit(&none, nullptr, 8);
    EchoQueuePush(&none, "ab", 2);
    EXPECT_EQ(0u, none.count);
    EXPECT_FALSE(EchoQueueTake(&none, "ab", 2));
}

TEST(DriverRecorderParts, HandlesAreNumberedInOpenOrderAndKeepTheirNumberWhenClosed)
{
    // Each step: 'o' open, 'c' close; then the names of handle values 1..4 (0 for
    // none); handle value 0 is the null handle.
    struct Step {
        char op;
        uintptr_t handle;
        uint32_t ids[5];
    };
    const Step steps[] = {
        {'o', 0xA, {0, 0, 0, 0, 0}},  // the first: named 1 (checked at the end)
        {'o', 1, {0, 2, 0, 0, 0}},    // names are not values: value 1 is the second
        {'o', 0, {0, 2, 0, 0, 0}},    // a null handle is not handed out
        {'o', 3, {0, 2, 0, 3, 0}},
        {'c', 1, {0, 2, 0, 3, 0}},    // closed, still named
        {'c', 4, {0, 2, 0, 3, 0}},    // never handed out: nothing changes
        {'o', 1, {0, 4, 0, 3, 0}},    // the same value handed out again
        {'o', 2, {0, 4, 5, 3, 0}},
    };
    static TraceHandleTable table;
    table = TraceHandleTable{};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const Step &s = steps[i];
        SCOPED_TRACE(i);
        void *h = reinterpret_cast<void *>(s.handle);
        if (s.op == 'o')
            TraceHandleOpened(&table, h);
        else
            TraceHandleClosed(&table, h);
        for (uintptr_t v = 0; v <= 4; v++)
            EXPECT_EQ(s.ids[v], TraceHandleId(&table, reinterpret_cast<void *>(v))) << v;
    }
    EXPECT_EQ(1u, TraceHandleId(&table, reinterpret_cast<void *>(0xA)));

    // A full table: one more open handle is named 0 yet counted; once some are
    // closed, the next open takes the slot of the closed one opened first.
    table = TraceHandleTable{};
    for (uintptr_t v = 1; v <= TRACE_HANDLE_SLOTS; v++)
        ASSERT_GE(TraceHandleOpened(&table, reinterpret_cast<void *>(v)), 0);
    void *extra = reinterpret_cast<void *>(uintptr_t{1000});
    EXPECT_EQ(-1, TraceHandleOpened(&table, extra));
    EXPECT_EQ(0u, TraceHandleId(&table, extra));
    TraceHandleClosed(&table, reinterpret_cast<void *>(uintptr_t{9}));
    TraceHandleClosed(&table, reinterpret_cast<void *>(uintptr_t{5}));
    EXPECT_EQ(4, TraceHandleOpened(&table, extra));  // value 5's slot, although 9 closed first
    EXPECT_EQ(TRACE_HANDLE_SLOTS + 2u, TraceHandleId(&table, extra));
    EXPECT_EQ(0u, TraceHandleId(&table, reinterpret_cast<void *>(uintptr_t{5})));
    EXPECT_EQ(9u, TraceHandleId(&table, reinterpret_cast<void *>(uintptr_t{9})));
}

TEST(DriverRecorderParts, ProfileFolderIsWrittenAsItsVariable)
{
    struct Case {
        const wchar_t *path;
        const wchar_t *profile;
        const wchar_t *shown;
    } cases[] = {
        {L"C:\\Users\\ann\\tools\\ftd2xx.dll", L"C:\\Users\\ann", L"%USERPROFILE%\\tools\\ftd2xx.dll"},
        {L"c:\\USERS\\Ann\\ftd2xx.dll", L"C:\\Users\\ann\\", L"%USERPROFILE%\\ftd2xx.dll"},
        {L"C:\\Users\\anna\\ftd2xx.dll", L"C:\\Users\\ann", L"C:\\Users\\anna\\ftd2xx.dll"},
        {L"C:\\Windows\\System32\\ftd2xx.dll", L"C:\\Users\\ann", L"C:\\Windows\\System32\\ftd2xx.dll"},
        {L"C:\\Users\\ann", L"C:\\Users\\ann", L"%USERPROFILE%"},
        {L"D:\\x\\ftd2xx.dll", L"", L"D:\\x\\ftd2xx.dll"},
        {L"D:\\x\\ftd2xx.dll", nullptr, L"D:\\x\\ftd2xx.dll"},
    };
    for (const Case &c : cases) {
        wchar_t out[128];
        ASSERT_TRUE(ReplaceProfilePrefix(c.path, c.profile, out, 128));
        EXPECT_STREQ(c.shown, out);
    }
    wchar_t small[14];
    EXPECT_FALSE(ReplaceProfilePrefix(L"C:\\Users\\ann\\a", L"C:\\Users\\ann", small, 14));
    EXPECT_STREQ(L"", small);
    EXPECT_TRUE(ReplaceProfilePrefix(L"C:\\Users\\ann", L"C:\\Users\\ann", small, 14));
}

TEST(DriverRecorderParts, HeaderValuesStayOneLineOfAscii)
{
    struct Case {
        const char *text;
        size_t cap;
        const char *shown;
    } cases[] = {
        {"BENCH-07", 64, "BENCH-07"},
        {"C:\\Windows\\System32\\ftd2xx.dll 2.12.36.4", 64, "C:\\Windows\\System32\\ftd2xx.dll 2.12.36.4"},
        {"caf\xc3\xa9", 64, "caf\\xc3\\xa9"},
        {"a\nb\tc\x7f", 64, "a\\x0ab\\x09c\\x7f"},
        {"abc\xc3", 7, "abc"},  // no half escape at the cut
        {"", 4, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        TraceHeaderValue(c.text, out, c.cap);
        EXPECT_STREQ(c.shown, out);
    }
}
