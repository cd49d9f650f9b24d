// The record files' locked append on real files: a write that falls short (a
// full disk, a failing share) leaves neither a short line nor, after its retry,
// a second copy of the record, in a CSV file or a JSON Lines file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "records/record.h"
#include "records/record_lock.h"
#include "tests/support/bench.h"
#include "tests/support/sample_record.h"

namespace {

// The fault: the calls counted from 0 whose bit is set in shortCalls write only
// the first bytes (keep of them, kept = -1: all but the last byte, kept = -2:
// every byte) and report a failure, or (reportShort) report success with the
// short count.
struct ShortWrite {
    unsigned shortCalls;
    long kept;
    bool reportShort;
    int calls;
};
ShortWrite fault;

BOOL FaultyWrite(HANDLE file, const void *bytes, DWORD length, DWORD *written)
{
    int call = fault.calls++;
    if (call >= 32 || !(fault.shortCalls & (1u << call)))
        return WriteFile(file, bytes, length, written, nullptr);
    DWORD part = fault.kept == -1 ? length - 1 : fault.kept == -2 ? length : length / 2;
    DWORD done = 0;
    if (!WriteFile(file, bytes, part, &done, nullptr))
        return FALSE;
    *written = done;
    if (fault.reportShort && done < length)
        return TRUE;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

CliRecord Record(const char *serial)
{
    CliRecord r = SampleCliRecord();
    strcpy(r.time, "2027-01-04T12:00:00Z");
    snprintf(r.serial, sizeof r.serial, "%s", serial);
    strcpy(r.description, "Virtual FT232R");
    return r;
}

std::string Csv(const CliRecord &r)
{
    static char line[16384];
    return std::string(line, FormatCsvRow(r, line, sizeof line));
}

std::string Json(const CliRecord &r)
{
    static char line[16384];
    return std::string(line, FormatJsonLine(r, line, sizeof line));
}

std::string CsvHeader()
{
    static char line[16384];
    return std::string(line, FormatCsvHeader(line, sizeof line));
}

}  // namespace

TEST(RecordLock, AWriteThatFallsShortIsCutBackBeforeItsRetry)
{
    const CliRecord before = Record("VQ000001");
    const CliRecord adapter = Record("VQ000002");
    enum Format { CSV, JSON };
    struct Case {
        const char *name;
        Format format;
        const char *prior;  // what the file holds first: "" empty, "-" a record, "cut" a cut line
        unsigned shortCalls;
        long kept;
        bool reportShort;
        bool written;
    } cases[] = {
        {"csv: a new file's first write falls short", CSV, "", 0x1, 0, false, true},
        {"csv: half a row after another record", CSV, "-", 0x1, 0, false, true},
        {"csv: all but the line end", CSV, "-", 0x1, -1, false, true},
        {"csv: every byte written, the write still failed", CSV, "-", 0x1, -2, false, true},
        {"csv: a short count reported as success", CSV, "-", 0x1, 0, true, true},
        {"csv: three attempts fall short", CSV, "-", 0x7, 0, false, true},
        {"csv: after a line a killed writer cut", CSV, "cut", 0x1, 0, false, true},
        {"csv: every attempt falls short", CSV, "-", 0xFF, 0, false, false},
        {"json: half a line after another record", JSON, "-", 0x1, 0, false, true},
        {"json: all but the line end", JSON, "-", 0x1, -1, false, true},
        {"json: every byte written, the write still failed", JSON, "-", 0x1, -2, false, true},
        {"json: a short count reported as success", JSON, "", 0x3, 0, true, true},
        {"json: after a line a killed writer cut", JSON, "cut", 0x1, -1, false, true},
        {"json: every attempt falls short", JSON, "-", 0xFF, -1, false, false},
    };
    std::wstring dir = ScratchDir(L"record_lock");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool csv = c.format == CSV;
        std::wstring path = dir + std::to_wstring(n++) + (csv ? L".csv" : L".jsonl");
        std::string header = csv ? CsvHeader() : "";
        std::string line = csv ? Csv(adapter) : Json(adapter);
        std::string other = csv ? Csv(before) : Json(before);
        std::string prior;
        if (strcmp(c.prior, "-") == 0)
            prior = header + other;
        else if (strcmp(c.prior, "cut") == 0)
            prior = header + other.substr(0, other.size() / 3);
        ASSERT_TRUE(WriteTextFile(path, prior));

        fault = ShortWrite{c.shortCalls, c.kept, c.reportShort, 0};
        int ok = AppendUnderRecordLock(path.c_str(), csv ? header.c_str() : nullptr, header.size(),
                                       line.data(), line.size(), nullptr, FaultyWrite);
        EXPECT_EQ(c.written ? 1 : 0, ok);
        // The file holds what it held, then the record once, whole: the cut
        // copies are gone, and only the killed writer's line is ended.
        std::string expected = prior;
        if (c.written) {
            if (prior.empty())
                expected += header;
            else if (prior.back() != '\n')
                expected += "\r\n";
            expected += line;
        }
        EXPECT_EQ(expected, ReadTextFile(path));
    }
}

// Appends without a fault put each record on a line of its own after the header.
TEST(RecordLock, AppendsWithoutAFaultFollowOneAnother)
{
    std::wstring path = ScratchDir(L"record_lock_plain") + L"records.csv";
    std::string header = CsvHeader();
    std::string first = Csv(Record("VQ000001")), second = Csv(Record("VQ000002"));
    ASSERT_EQ(1, AppendUnderRecordLock(path.c_str(), header.c_str(), header.size(), first.data(),
                                       first.size(), nullptr, nullptr));
    ASSERT_EQ(1, AppendUnderRecordLock(path.c_str(), header.c_str(), header.size(), second.data(),
                                       second.size(), nullptr, nullptr));
    EXPECT_EQ(header + first + second, ReadTextFile(path));
}
