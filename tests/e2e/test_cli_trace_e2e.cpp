// velquor-cli --driver-trace against the virtual adapters: the files it leaves,
// their header, every call line read back by the format's parser, and the
// sequence of calls compared with the one the virtual library itself saw.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/vqtrace_file.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"

namespace {

// The header every trace starts with: the keys in order, the driver that was
// loaded, and no file or folder of the run in it.
void ExpectHeader(const VqTrace &t, const std::string &role, const std::string &command,
                  const std::wstring &runDir)
{
    ASSERT_TRUE(t.found);
    EXPECT_TRUE(t.complete);
    EXPECT_EQ("vqtrace 1", t.firstLine);
    std::vector<std::string> keys;
    for (const auto &h : t.header)
        keys.push_back(h.first);
    EXPECT_EQ((std::vector<std::string>{"tool", "driver", "windows", "computer", "role", "command"}),
              keys);
    EXPECT_FALSE(VqValue(t.header, "tool").empty());
    std::string driver = VqValue(t.header, "driver");
    size_t space = driver.rfind(' ');
    ASSERT_NE(std::string::npos, space) << driver;
    std::string path = driver.substr(0, space);
    EXPECT_GE(path.size(), 11u);
    EXPECT_EQ("\\ftd2xx.dll", path.substr(path.size() - 11)) << driver;
    EXPECT_NE("", driver.substr(space + 1));  // the file version, or "?"
    std::string windows = VqValue(t.header, "windows");
    EXPECT_EQ(2, std::count(windows.begin(), windows.end(), '.')) << windows;
    EXPECT_FALSE(VqValue(t.header, "computer").empty());
    EXPECT_EQ(role, VqValue(t.header, "role"));
    EXPECT_EQ(command, VqValue(t.header, "command"));
    std::string folder = Narrow(runDir);
    for (const auto &h : t.header) {
        EXPECT_EQ(std::string::npos, h.second.find(folder.substr(0, folder.size() - 1))) << h.second;
        EXPECT_EQ(std::string::npos, h.second.find("jsonl")) << h.second;
    }
    EXPECT_TRUE(t.refused.empty()) << t.refused.front();
}

// The virtual library's own calls, one list per load of the DLL (a process),
// in the order the loads started.
std::vector<std::vector<std::string>> LibraryCallsPerLoad(const VdevBench &b)
{
    std::vector<std::vector<std::string>> loads;
    std::string text = ReadTextFile(b.trace);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "<ms> <thread> <word> ..."
        size_t a = line.find(' ');
        size_t c = a == std::string::npos ? a : line.find(' ', a + 1);
        if (c == std::string::npos)
            continue;
        size_t d = line.find(' ', c + 1);
        std::string word = line.substr(c + 1, d == std::string::npos ? d : d - c - 1);
        if (word == "LOAD")
            loads.emplace_back();
        else if (word.rfind("FT_", 0) == 0 && !loads.empty())
            loads.back().push_back(word);
    }
    return loads;
}

int Count(const VqTrace &t, const std::string &entry)
{
    int n = 0;
    for (const VqCall &c : t.calls)
        n += c.entry == entry ? 1 : 0;
    return n;
}

}  // namespace

TEST(CliDriverTrace, TestRecordsEveryProcessIntoItsOwnFileBesideTheRecords)
{
    VdevBench b = MakeVdevBench(L"cli_trace_default", "");
    std::wstring dir = b.dir + L"trace";  // created by the run
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring logs = b.dir + L"logs";
    CliRun run = RunCli(L"test --size 64K --json " + Quote(json) + L" --log-dir " + Quote(logs) +
                            L" --driver-trace " + Quote(dir),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;  // as without the trace: PASS and SUSPECT

    EXPECT_EQ((std::vector<std::string>{"VQ000001_0x1011.vqtrace", "VQ000002_0x1012.vqtrace",
                                        "enumeration.vqtrace", "records.jsonl"}),
              FilesIn(dir));
    std::string records = ReadTextFile(dir + L"\\records.jsonl");
    EXPECT_FALSE(records.empty());
    // The same records as --json writes, except that the log is named by its file
    // name alone: a folder of the PC (perhaps inside the user's profile) never
    // travels with a recording.
    std::string expected = ReadTextFile(json);
    auto inJson = [](const std::wstring &path) {
        std::string out;
        for (wchar_t c : path)
            out += c == L'\\' ? std::string("\\\\") : std::string(1, static_cast<char>(c));
        return out;
    };
    std::string logPrefix = inJson(logs + L"\\");
    ASSERT_NE(std::string::npos, expected.find(logPrefix));
    for (size_t at; (at = expected.find(logPrefix)) != std::string::npos;)
        expected.erase(at, logPrefix.size());
    EXPECT_EQ(expected, records);
    EXPECT_EQ(std::string::npos, records.find(inJson(b.dir)));

    const std::string command = "test --auto --size 64K --pattern all";
    VqTrace listing = ReadVqTrace(dir + L"\\enumeration.vqtrace");
    ExpectHeader(listing, "enumeration", command, b.dir);
    ASSERT_FALSE(listing.calls.empty());
    EXPECT_EQ("FT_CreateDeviceInfoList", listing.calls[0].entry);
    EXPECT_EQ("3", VqValue(listing.calls[0].outs, "count"));
    EXPECT_EQ(3, Count(listing, "FT_GetDeviceInfoDetail"));
    EXPECT_EQ("\"VQ000003\"", VqValue(listing.calls.back().outs, "serial"));
    EXPECT_EQ("\"Virtual FT2232H\"", VqValue(listing.calls.back().outs, "desc"));
    EXPECT_EQ("0x1013", VqValue(listing.calls.back().outs, "loc"));
    EXPECT_EQ(0, Count(listing, "FT_Open"));  // the parent opens nothing

    for (const char *name : {"VQ000001_0x1011", "VQ000002_0x1012"}) {
        SCOPED_TRACE(name);
        VqTrace t = ReadVqTrace(dir + L"\\" + Widen(name) + L".vqtrace");
        ExpectHeader(t, "child", command, b.dir);
        int opens = 0, reads = 0, echoes = 0, records = 0, folded = 0, writes = 0;
        uint64_t lastStart = 0;
        for (const VqCall &c : t.calls) {
            if (c.entry == "FT_Open") {
                opens++;
                EXPECT_EQ("1", VqValue(c.outs, "h"));
            }
            if (c.entry == "FT_EE_Read" || c.entry == "FT_EE_Program") {
                EXPECT_TRUE(c.record) << c.raw;
                records++;
            }
            if (c.entry == "FT_Write") {
                writes++;
                EXPECT_EQ("4096", VqValue(c.args, "n"));
                EXPECT_EQ(18u, VqValue(c.args, "hash").size());  // 0x and 16 digits
                EXPECT_EQ("4096", VqValue(c.outs, "written"));
            }
            if (c.entry == "FT_Read") {
                reads++;
                echoes += VqValue(c.outs, "echo").empty() ? 0 : 1;
                EXPECT_EQ(std::string::npos, c.raw.find(" data=")) << c.raw;
            }
            if (c.entry == "FT_GetQueueStatus" && c.repeat > 1)
                folded++;
            // Every call on the adapter names the one handle the open gave.
            if (c.entry != "FT_CreateDeviceInfoList" && c.entry != "FT_GetDeviceInfoDetail" &&
                c.entry != "FT_Open") {
                EXPECT_EQ("1", VqValue(c.args, "h")) << c.raw;
            }
            lastStart = std::max(lastStart, c.start);
        }
        EXPECT_EQ(1, opens);
        // The probe reads, programs, reads back, restores and checks.
        EXPECT_GE(records, 4);
        // 6 patterns of 64 KiB at three bauds, in 4 KiB chunks, every byte back.
        EXPECT_EQ(3 * 6 * 16, writes);
        EXPECT_EQ(writes, echoes);
        EXPECT_GE(reads, writes);
        EXPECT_GT(folded, 0);
        EXPECT_EQ("FT_Close", t.calls.back().entry);
        EXPECT_GT(lastStart, 0u);
    }
}

TEST(CliDriverTrace, EveryCallTheLibrarySeesIsRecordedInOrder)
{
    VdevBench b = MakeVdevBench(L"cli_trace_every", "speed instant\nadapter\n");
    std::wstring dir = b.dir + L"trace";
    CliRun run = RunCli(L"test --size 64K --pattern inc --driver-trace " + Quote(dir), VdevEnv(b),
                        b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(0u, run.code) << run.err;

    std::vector<std::vector<std::string>> loads = LibraryCallsPerLoad(b);
    ASSERT_EQ(2u, loads.size());  // the parent, then the child
    VqTrace listing = ReadVqTrace(dir + L"\\enumeration.vqtrace");
    VqTrace child = ReadVqTrace(dir + L"\\VQ000001_0x1011.vqtrace");
    EXPECT_TRUE(listing.refused.empty());
    EXPECT_TRUE(child.refused.empty());
    EXPECT_EQ(loads[0], VqEntrySequence(listing));
    std::vector<std::string> recorded = VqEntrySequence(child);
    EXPECT_GT(recorded.size(), 100u);
    EXPECT_EQ(loads[1], recorded);
    ExpectHeader(child, "child", "test --auto --size 64K --pattern inc", b.dir);
}

TEST(CliDriverTrace, BytesThatComeBackChangedAreRecordedWhole)
{
    VdevBench b = MakeVdevBench(L"cli_trace_corrupt", "speed instant\nadapter\n  loopback corrupt 5000\n");
    std::wstring dir = b.dir + L"trace";
    CliRun run = RunCli(L"test --speed 1M --size 64K --pattern random --serial VQ000001 "
                        L"--driver-trace " + Quote(dir),
                        VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(1u, run.code) << run.err;
    VqTrace t = ReadVqTrace(dir + L"\\VQ000001_0x1011.vqtrace");
    ExpectHeader(t, "child", "test --speed 1M --size 64K --pattern random --serial VQ000001", b.dir);
    int dataLines = 0, echoesAfter = 0;
    std::string lastWriteHash;
    for (const VqCall &c : t.calls) {
        if (c.entry == "FT_Write")
            lastWriteHash = VqValue(c.args, "hash");
        if (c.entry != "FT_Read")
            continue;
        if (!VqValue(c.outs, "echo").empty()) {
            echoesAfter += dataLines > 0 ? 1 : 0;
            continue;
        }
        dataLines++;
        // Every byte read is there: with the one inverted byte put back, they
        // are the chunk just written.
        std::string bytes = VqBytes(VqValue(c.outs, "data"));
        ASSERT_EQ(std::stoul(VqValue(c.outs, "got")), bytes.size()) << c.raw;
        int restoring = 0;
        for (size_t i = 0; i < bytes.size(); i++) {
            std::string fixed = bytes;
            fixed[i] = static_cast<char>(fixed[i] ^ 0xFF);
            restoring += VqHash(fixed) == lastWriteHash ? 1 : 0;
        }
        EXPECT_EQ(1, restoring) << c.raw.substr(0, 200);
        EXPECT_NE(lastWriteHash, VqHash(bytes));
    }
    EXPECT_EQ(1, dataLines);
    // The bytes written and read stay in step: the reads after it are echoes again.
    EXPECT_GT(echoesAfter, 10);
}

TEST(CliDriverTrace, ListRecordsOnlyTheEnumerationAndAnUnusableFolderTestsNothing)
{
    VdevBench b = MakeVdevBench(L"cli_trace_list", "");
    std::wstring dir = b.dir + L"trace";
    CliRun run = RunCli(L"list --json --driver-trace " + Quote(dir), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("\"serial\":\"VQ000003\""));
    EXPECT_EQ(std::vector<std::string>{"enumeration.vqtrace"}, FilesIn(dir));
    VqTrace t = ReadVqTrace(dir + L"\\enumeration.vqtrace");
    ExpectHeader(t, "enumeration", "list", b.dir);
    EXPECT_EQ(4u, t.calls.size());  // the count, then each of the three adapters

    // A folder two levels down is not created: a usage error before any driver call.
    VdevBench none = MakeVdevBench(L"cli_trace_nodir", "");
    std::wstring deep = none.dir + L"missing\\trace";
    for (const wchar_t *command : {L"test --size 64K", L"list"}) {
        CliRun bad = RunCli(std::wstring(command) + L" --driver-trace " + Quote(deep), VdevEnv(none),
                            none.dir);
        ASSERT_TRUE(bad.finished);
        EXPECT_EQ(64u, bad.code) << bad.err;
        EXPECT_NE(std::string::npos, bad.err.find("--driver-trace")) << bad.err;
        EXPECT_NE(std::string::npos, bad.err.find(Narrow(deep))) << bad.err;  // and why
    }
    EXPECT_TRUE(TraceNames(none).empty());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((none.dir + L"missing").c_str()));
}
