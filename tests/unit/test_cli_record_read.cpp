// Reading back the console companion's JSON Lines: every record FormatJsonLine
// writes comes back field by field, and a damaged line is refused with a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "records/record.h"
#include "records/record_read.h"
#include "tests/support/sample_record.h"

namespace {

// Every field of a text member filled to its last byte with c.
template <size_t N>
void Fill(char (&field)[N], char c)
{
    // N is taken from the array itself, so a field that changes its size is still filled to its
    // limit: N - 1 characters and the terminator.
    memset(field, c, N - 1);
    field[N - 1] = '\0';
}

// Puts figures at the ends of their ranges and texts that need every kind of escape, so that a
// narrowing or a lost sign on the way through JSON shows up as a difference.
CliRecord FullRecord()
{
    CliRecord r = SampleCliRecord();
    strcpy(r.recordId, "0123456789abcdef0123456789abcdef");
    strcpy(r.lot, "PO-2026/118 \"B\"");
    strcpy(r.test, "auto");
    strcpy(r.verdict, "CHECK CONFIG");
    strcpy(r.config, "WRITABLE");
    r.port = 0xFFFFFFFFu;
    r.size = UINT64_MAX;
    r.originalMaxPower = 0x7FFFFFFF;
    r.status = 0xFFFFFFFFu;
    strcpy(r.description, "quote \" backslash \\ slash / tab \t cr \r lf \n bell \x07 del \x7F");
    strcpy(r.detail, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end");
    strcpy(r.log, "C:\\Users\\tech\\logs\\VQ000001_0x1011_20261216-203105.log");
    r.bauds[0] = {1, 1, 2, 3, 4, 5, 6};
    // Largest values alternate with zeros, so two figures swapped between neighbouring keys can't
    // go unnoticed.
    r.bauds[1] = {1, UINT64_MAX, 0, UINT64_MAX, 0, 7, 8};
    r.bauds[2] = {1, 9, 10, 11, 12, 13, 14};
    r.signalCount = 2;
    strcpy(r.signals[0], "serial shared with 2 other adapters");
    strcpy(r.signals[1], "quote \" tab \t caf\xC3\xA9");
    r.clockMeasured = 1;
    r.clockErrorPpm = -2147483647;  // the most negative a record holds
    return r;
}

// Tests that the writer's line and the reader's limits agree at full length: a limit applied to
// the escaped text instead of the decoded one would refuse these fields.
CliRecord LongestRecord()
{
    CliRecord r = SampleCliRecord();
    // Escaped characters make the line longest: each field still just fits.
    Fill(r.time, '9');
    Fill(r.recordId, 'f');
    Fill(r.station, '"');
    Fill(r.lot, '\\');
    Fill(r.toolVersion, '\\');
    Fill(r.serial, '\x01');
    Fill(r.description, 'd');
    Fill(r.chip, 'c');
    Fill(r.vidPid, 'v');
    Fill(r.test, 't');
    Fill(r.pattern, 'p');
    Fill(r.verdict, 'V');
    Fill(r.config, 'g');
    Fill(r.detail, '\x1F');
    Fill(r.log, '\\');
    // One speed is marked untested beside tested ones, so the reader has to tell the speeds by
    // their baud and not by their place in the array.
    r.bauds[0].tested = 0;
    r.bauds[2] = {1, 1, 1, 1, 1, 1, 1};
    r.signalCount = CLI_SIGNAL_MAX;
    for (auto &signal : r.signals)
        Fill(signal, '\x02');
    return r;
}

CliRecord EmptyTextsRecord()
{
    CliRecord r = {};
    strcpy(r.time, "t");
    strcpy(r.test, "config");
    strcpy(r.verdict, "ERROR");
    r.originalMaxPower = 0;
    return r;
}

// Compares field by field and not by memory, since bytes behind a text's terminator and the
// figures of unused entries may differ without meaning anything.
void ExpectSameRecord(const CliRecord &want, const CliRecord &got)
{
    EXPECT_STREQ(want.recordId, got.recordId);
    EXPECT_STREQ(want.time, got.time);
    EXPECT_STREQ(want.station, got.station);
    EXPECT_STREQ(want.lot, got.lot);
    EXPECT_STREQ(want.toolVersion, got.toolVersion);
    EXPECT_EQ(want.port, got.port);
    EXPECT_STREQ(want.serial, got.serial);
    EXPECT_STREQ(want.description, got.description);
    EXPECT_STREQ(want.chip, got.chip);
    EXPECT_STREQ(want.vidPid, got.vidPid);
    EXPECT_STREQ(want.test, got.test);
    EXPECT_EQ(want.size, got.size);
    EXPECT_STREQ(want.pattern, got.pattern);
    EXPECT_STREQ(want.verdict, got.verdict);
    EXPECT_STREQ(want.config, got.config);
    EXPECT_EQ(want.originalMaxPower, got.originalMaxPower);
    EXPECT_EQ(want.clockMeasured, got.clockMeasured);
    EXPECT_EQ(want.clockErrorPpm, got.clockErrorPpm);
    EXPECT_EQ(want.status, got.status);
    EXPECT_STREQ(want.detail, got.detail);
    EXPECT_STREQ(want.log, got.log);
    // The counts must agree before the loop below uses one of them for both records. A failed
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(want.signalCount, got.signalCount);
    for (int i = 0; i < want.signalCount; i++)
        EXPECT_STREQ(want.signals[i], got.signals[i]);
    for (int s = 0; s < CLI_BAUD_COUNT; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(want.bauds[s].tested, got.bauds[s].tested);
        // The figures of an untested speed are no part of the record's meaning; LongestRecord, for
        // one, clears the flag and leaves the figures alone.
        if (!want.bauds[s].tested)
            continue;
        EXPECT_EQ(want.bauds[s].tx, got.bauds[s].tx);
        EXPECT_EQ(want.bauds[s].rx, got.bauds[s].rx);
        EXPECT_EQ(want.bauds[s].mismatches, got.bauds[s].mismatches);
        EXPECT_EQ(want.bauds[s].timeouts, got.bauds[s].timeouts);
        EXPECT_EQ(want.bauds[s].throughput, got.bauds[s].throughput);
        EXPECT_EQ(want.bauds[s].elapsedMs, got.bauds[s].elapsedMs);
    }
}

// The buffer is static to keep 16 KB off the stack. The string returned is a copy made by length,
// so two results can be held side by side.
std::string JsonOf(const CliRecord &r)
{
    static char line[16384];
    size_t n = FormatJsonLine(r, line, sizeof line);
    return std::string(line, n);
}

std::string CsvOf(const CliRecord &r)
{
    static char row[16384];
    size_t n = FormatCsvRow(r, row, sizeof row);
    return std::string(row, n);
}

// Parses text, reporting the reason of a refusal; the record goes to *out.
int Parse(const std::string &text, CliRecord *out, std::string *why = nullptr)
{
    char reason[200];
    // The length is passed along, so a NUL inside the text reaches the reader instead of ending
    // the line early.
    int ok = ParseRecordJsonLine(text.data(), text.size(), out, reason, sizeof reason);
    if (why)
        *why = reason;
    return ok;
}

// The plain record's line with one key's value replaced (or the key removed when
// value is null), keys in the writer's order.
std::string WithValue(const char *key, const char *value)
{
    // Finds where the key's value starts and ends in a valid line, then splices the new text in as
    // it is. The value is neither quoted nor checked, so a caller can insert broken JSON or, after
    // a comma, further keys.
    std::string line = JsonOf(SampleCliRecord());
    std::string quoted = std::string("\"") + key + "\":";
    size_t at = line.find(quoted);
    // EXPECT is used because ASSERT returns without a value, which doesn't compile in a function
    // that returns a string.
    EXPECT_NE(std::string::npos, at) << key;
    size_t start = at + quoted.size();
    size_t end = start;
    int depth = 0;
    bool inText = false;
    // Walks to the comma or brace that ends the value. For a value such as
    // [{"baud":1000000,"tx":5}] the depth rises to 2, so the comma inside is passed over, and the
    // scan stops at the first comma after the closing bracket.
    for (; end < line.size(); end++) {
        char c = line[end];
        if (inText) {
            // The character after a backslash is skipped, so an escaped quote doesn't end the
            // text.
            if (c == '\\')
                end++;
            else if (c == '"')
                inText = false;
            continue;
        }
        if (c == '"')
            inText = true;
        else if (c == '[' || c == '{')
            depth++;
        else if ((c == ']' || c == '}') && depth > 0)
            depth--;
        else if ((c == ',' || c == '}') && depth == 0)
            break;
    }
    if (value)
        return line.substr(0, start) + value + line.substr(end);
    // Removed with its comma.
    if (line[end] == ',')
        return line.substr(0, at) + line.substr(end + 1);
    // The last key has no comma after it, so the one before it is removed instead; otherwise the
    // line would end in a comma and be refused for the wrong reason.
    return line.substr(0, at - 1) + line.substr(end);
}

}  // namespace

// Writes each record as JSON, reads it back and compares, then writes the result again. The second
// writing also catches fields that ExpectSameRecord doesn't look at.
TEST(RecordReader, EveryWrittenRecordReadsBackFieldByField)
{
    const struct {
        const char *name;
        CliRecord record;
    } cases[] = {
        {"plain", SampleCliRecord()},
        {"every field and extreme figures", FullRecord()},
        {"every text at its longest, escaped", LongestRecord()},
        {"empty texts", EmptyTextsRecord()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = JsonOf(c.record);
        // Keeps the subtraction below from wrapping should the line be empty.
        ASSERT_GE(line.size(), 2u);
        ASSERT_EQ("\r\n", line.substr(line.size() - 2)) << "the line was cut";
        CliRecord back;
        std::string why;
        ASSERT_EQ(1, Parse(line, &back, &why)) << why << "\n" << line;
        ExpectSameRecord(c.record, back);
        // Without its line end, and with surrounding white space, it reads the same.
        ASSERT_EQ(1, Parse(line.substr(0, line.size() - 2), &back, &why)) << why;
        ExpectSameRecord(c.record, back);
        ASSERT_EQ(1, Parse(" \t" + line + "  \n", &back, &why)) << why;
        ExpectSameRecord(c.record, back);
        // Written again, the record gives the same line, and the same CSV row: a
        // test process handed its record as this line finds the parent's row in a
        // CSV file by its bytes, which carry no record id.
        EXPECT_EQ(line, JsonOf(back));
        // The CSV row is compared too, since it is produced by another writer from the same
        // fields.
        EXPECT_EQ(CsvOf(c.record), CsvOf(back));
    }
}

// Keys are matched by name wherever they stand, and unknown ones are skipped whatever their value,
// so a line with added keys can still be read.
TEST(RecordReader, KeysInAnyOrderAndUnknownKeysOfAnyKindAreAccepted)
{
    const std::string longKey(300, 'k');
    const std::string line =
        "{ \"verdict\" : \"FAIL\", \"future\":{\"a\":[1,2,{\"b\":null}],\"c\":\"}\"},"
        "\"serial\":\"S\\u00e9\\/1\", \"flag\":true, \"off\":false, \"none\":null,"
        "\"n\":-12.5e+3, \"\\u0041\":\"x\", \"" + longKey + "\":[], "
        "\"bauds\":[{\"elapsed_ms\":2,\"baud\":3000000,\"extra\":[\"]\"],\"tx\":5}],"
        "\"lines\":[{\"name\":\"CTS\",\"ok\":true}], \"port\":\"0xab\", \"test\":\"3M\","
        "\"time\":\"T\", \"original_maxpower\":90, \"size\":0}";
    CliRecord r;
    std::string why;
    ASSERT_EQ(1, Parse(line, &r, &why)) << why;
    EXPECT_STREQ("FAIL", r.verdict);
    EXPECT_STREQ("S\xC3\xA9/1", r.serial);
    EXPECT_EQ(0xABu, r.port);
    EXPECT_STREQ("3M", r.test);
    EXPECT_EQ(90, r.originalMaxPower);
    // The only entry names 3000000 baud, so it must land in the third slot although it is first in
    // the array; the other two read as untested.
    EXPECT_EQ(0u, r.bauds[0].tested);
    EXPECT_EQ(0u, r.bauds[1].tested);
    ASSERT_EQ(1, r.bauds[2].tested);
    EXPECT_EQ(5u, r.bauds[2].tx);
    EXPECT_EQ(2u, r.bauds[2].elapsedMs);
    // A figure missing from a tested speed reads as zero.
    EXPECT_EQ(0u, r.bauds[2].rx);
    EXPECT_STREQ("", r.station);

    // An absent original_maxpower reads as not read, not as zero.
    ASSERT_EQ(1, Parse(WithValue("original_maxpower", nullptr), &r, &why)) << why;
    EXPECT_EQ(-1, r.originalMaxPower);
    // A surrogate pair is one character of four bytes.
    ASSERT_EQ(1, Parse(WithValue("detail", "\"\\ud83d\\ude00\""), &r, &why)) << why;
    // D83D and DE00 combine to U+1F600, which UTF-8 writes as F0 9F 98 80. Converting each half by
    // itself would give two invalid sequences of three bytes.
    EXPECT_STREQ("\xF0\x9F\x98\x80", r.detail);
    // Numbers at the very top of their ranges.
    ASSERT_EQ(1, Parse(WithValue("size", "18446744073709551615"), &r, &why)) << why;
    EXPECT_EQ(UINT64_MAX, r.size);
    ASSERT_EQ(1, Parse(WithValue("status", "4294967295"), &r, &why)) << why;
    EXPECT_EQ(0xFFFFFFFFu, r.status);
    // Unknown values nested a little are skipped.
    const char *nested = "\"c\",\"deep\":[[[[[[[[[[{}]]]]]]]]]]";
    ASSERT_EQ(1, Parse(WithValue("chip", nested), &r, &why)) << why;
    EXPECT_STREQ("c", r.chip);
}

// Most rows change one value of a good line, so the reason given can only come from that change.
// The fragment is checked as well as the refusal, because a line refused for another reason would
// otherwise pass.
TEST(RecordReader, DamagedLinesAreRefusedWithTheirReason)
{
    // A serial holds 95 characters and its terminator: 95 is the longest accepted and 96 the
    // shortest refused.
    const std::string serial95(95, 's');
    const std::string serial96(96, 's');
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    // The line is a std::string because the last row has a NUL in its middle. Its length of 14 is
    // given outright, as a plain literal would end at that NUL.
    const struct {
        std::string line;
        const char *reason;  // a fragment of the reason given
    } cases[] = {
        {"", "not a JSON object"},
        {"   \r\n", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {"plain text", "not a JSON object"},
        {"{}", "missing (\"time\")"},
        {WithValue("verdict", nullptr), "missing (\"verdict\")"},
        {WithValue("serial", nullptr), "missing (\"serial\")"},
        {JsonOf(SampleCliRecord()) + "{}", "follows the record"},
        {"{\"time\":\"a\" \"serial\":\"b\"}", "comma"},
        {"{\"time\" \"a\"}", "colon"},
        {"{time:\"a\"}", "text was expected"},
        {WithValue("port", "4113"), "text was expected"},
        {WithValue("port", "\"0x\""), "port"},
        {WithValue("port", "\"0x1G\""), "port"},
        {WithValue("port", "\"4113\""), "port"},
        {WithValue("port", "\"0x123456789\""), "port"},
        {WithValue("size", "-1"), "whole number"},
        {WithValue("clock_error_ppm", "--1"), "whole number"},
        {WithValue("clock_error_ppm", "-2147483648"), "out of range"},
        {WithValue("clock_error_ppm", "1.5"), "whole number"},
        {WithValue("size", "1.5"), "whole number"},
        {WithValue("size", "1e3"), "whole number"},
        {WithValue("size", "012"), "whole number"},
        {WithValue("size", "\"65536\""), "whole number"},
        {WithValue("size", "18446744073709551616"), "out of range"},
        {WithValue("status", "4294967296"), "out of range"},
        {WithValue("original_maxpower", "2147483648"), "out of range"},
        {WithValue("original_maxpower", "nul"), "unreadable"},
        {WithValue("serial", ("\"" + serial96 + "\"").c_str()),
         "too long for its field (\"serial\")"},
        {WithValue("serial", "12"), "text was expected"},
        {WithValue("serial", "\"a\\u0000b\""), "NUL character"},
        {WithValue("serial", "\"a\\ud800\""), "surrogate"},
        {WithValue("serial", "\"a\\udc00\""), "surrogate"},
        {WithValue("serial", "\"a\\ud800\\u0041\""), "surrogate"},
        {WithValue("serial", "\"a\\x41\""), "bad escape"},
        {WithValue("serial", "\"a\\u12\""), "bad escape"},
        {WithValue("serial", "\"a\tb\""), "control character"},
        {"{\"time\":\"abc", "closing quote"},
        {WithValue("verdict", "\"PASS\",\"verdict\":\"FAIL\""), "same key twice"},
        {WithValue("bauds", "{}"), "array"},
        {WithValue("bauds", "[{\"baud\":9600,\"tx\":1}]"), "1000000"},
        {WithValue("bauds", "[{\"tx\":1}]"), "1000000"},
        {WithValue("bauds", "[{}]"), "without their baud"},
        {WithValue("bauds", "[{\"baud\":1000000},{\"baud\":1000000}]"), "same baud twice"},
        {WithValue("bauds", "[{\"baud\":1000000,\"tx\":-1}]"), "whole number"},
        {WithValue("bauds", "[1]"), "object"},
        {WithValue("bauds", "[{\"baud\":1000000} {\"baud\":2000000}]"), "comma"},
        {WithValue("signals", "\"empty serial\""), "signals were expected as an array"},
        {WithValue("signals", "[1]"), "text was expected"},
        {WithValue("signals", "[\"a\" \"b\"]"), "comma"},
        {WithValue("signals", ("[\"" + std::string(96, 'x') + "\"]").c_str()),
         "too long for its field (\"signals\")"},
        {WithValue("signals", "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]"),
         "more signals than a record holds"},
        {WithValue("chip", ("\"c\",\"deep\":" + deep).c_str()), "nested too deep"},
        {WithValue("chip", "\"c\",\"x\":tru"), "unreadable"},
        {WithValue("chip", "\"c\",\"x\":"), "unreadable"},
        {std::string("{\"time\":\"a\0b\"}", 14), "NUL byte"},
    };
    // Numbers follow JSON's grammar as well as their range: 012 has a leading zero, and 1e3 is
    // refused although its value is whole. For the clock error -2147483648 is out of range, while
    // FullRecord's -2147483647 is read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        CliRecord r;
        std::string why;
        EXPECT_EQ(0, Parse(c.line, &r, &why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << "reason given: " << why;
    }
    // The longest serial that fits is not refused.
    CliRecord r;
    std::string why;
    EXPECT_EQ(1, Parse(WithValue("serial", ("\"" + serial95 + "\"").c_str()), &r, &why)) << why;
}

TEST(RecordReader, EveryCutOfALineIsRefusedAndFlippedBytesNeverPassSilently)
{
    const std::string line = JsonOf(FullRecord());
    // The last brace closes the record itself; only the line end comes after it.
    size_t body = line.find_last_of('}');
    ASSERT_NE(std::string::npos, body);
    // A line cut anywhere before its closing brace (a write torn by a crash).
    for (size_t n = 0; n <= body; n++) {
        CliRecord r;
        std::string why;
        ASSERT_EQ(0, Parse(line.substr(0, n), &r, &why)) << "cut at " << n;
        ASSERT_FALSE(why.empty()) << "cut at " << n;
    }
    // Bytes changed from a fixed seed: each either reads (a change inside a text,
    // say) or is refused with a reason; none crashes or overruns the record.
    uint32_t seed = 12345;
    int refused = 0;
    for (int round = 0; round < 2000; round++) {
        std::string damaged = line;
        for (int k = 0; k < 3; k++) {
            // The generator relies on unsigned arithmetic wrapping at 32 bits.
            seed = seed * 1664525u + 1013904223u;
            // The lowest bits of such a generator repeat after a few steps, so the position is
            // taken from the bits above the first eight and the new byte from the top eight.
            size_t at = (seed >> 8) % damaged.size();
            seed = seed * 1664525u + 1013904223u;
            damaged[at] = static_cast<char>(seed >> 24);
        }
        CliRecord r;
        std::string why;
        // Both outcomes are allowed, as a changed letter inside a text leaves a valid line. What
        // is required is that a refusal has a reason.
        if (!Parse(damaged, &r, &why)) {
            refused++;
            ASSERT_FALSE(why.empty()) << damaged;
        }
    }
    // Guards the loop itself: if nothing was ever refused, the damage wasn't reaching the reader.
    EXPECT_GT(refused, 0);
}

TEST(RecordReader, ASmallReasonBufferIsCutNotOverrun)
{
    char why[8];
    memset(why, 'X', sizeof why);
    CliRecord r;
    // The stated size is 6 while the array has 8 bytes, so the reason is cut to five characters,
    // byte 5 ends it and byte 6 must keep its X.
    EXPECT_EQ(0, ParseRecordJsonLine("[", 1, &r, why, 6));
    EXPECT_EQ('\0', why[5]);
    EXPECT_EQ('X', why[6]);
    // A caller that doesn't want the reason may pass null with a size of 0; the line is refused
    // all the same.
    EXPECT_EQ(0, ParseRecordJsonLine("[", 1, &r, nullptr, 0));
}
