// The word probe in both programs against the four kinds of virtual EEPROM: a
// genuine FT232R (the even word held until the odd one), a clone that stores each
// word at once, one that ignores writes, one that stores the AND of old and new.
// Each is told apart, no MaxPower write reaches a clone, no write harms any of
// them, and every adapter is left exactly as it started; a test process killed
// between the two word writes has its pair put back by velquor-cli.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/drive.h"
#include "tests/support/vdev.h"

namespace {

const int kAutoButton = 1104;
const int kConfigButton = 1105;
const int kDeviceCombo = 1001;

bool WaitStatic(const Velquor &v, const wchar_t *text, DWORD timeoutMs)
{
    return WaitUntil([&] { return FindWindowExW(v.window, nullptr, L"STATIC", text) != nullptr; },
                     timeoutMs);
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

// The record of the adapter with that serial, or null.
const nlohmann::json *RecordOf(const std::vector<nlohmann::json> &records, const char *serial)
{
    for (const nlohmann::json &rec : records)
        if (rec["serial"] == serial)
            return &rec;
    return nullptr;
}

// One adapter of each kind, in this order.
const char kFourKinds[] =
    "adapter\n  serial VQW00001\n  description Genuine words\n  eeprom-words buffered\n"
    "adapter\n  serial VQW00002\n  description At once\n  eeprom-words at-once\n"
    "adapter\n  serial A50285BI\n  description Ignores\n  eeprom-words ignore\n  eeprom fixed\n"
    "adapter\n  serial VQW00004\n  description ANDs\n  eeprom-words and\n";

// The word writes after which a test process is killed or its adapter pulled out,
// on both kinds that store words: the probe writes the even word (0x0001 over
// 0x0000), then the odd one, then puts back the even original and the odd one.
struct WordStop {
    const char *name;
    const char *kind;
    int afterWrites;
    // The even word a genuine chip still holds at the stop, lost with its process
    // or its power (the library marks that); null when it holds none.
    const char *held;
};
const WordStop kWordStops[] = {
    // A clone that stored the even test value: the parent must write it back.
    {"at_once_after_even", "at-once", 1, nullptr},
    {"at_once_after_putting_back_even", "at-once", 2, nullptr},
    {"at_once_after_putting_back_both", "at-once", 3, nullptr},
    // A genuine chip holding the even test value: the parent's odd write must
    // not store it, so the even original goes first.
    {"genuine_holding_even", "buffered", 1, "0x0001"},
    {"genuine_after_odd", "buffered", 2, nullptr},
    {"genuine_holding_the_even_original", "buffered", 3, "0x0000"},
    {"genuine_after_putting_back_both", "buffered", 4, nullptr},
};

// The HARM lines a stop must leave, and nothing else: the loss of the word
// held at the stop (the pair starts at offset, which the adapter's strings
// decide), for that reason. Any other line, such as a word the put-back left
// held, is harm done by a program.
std::string HarmOfTheStop(const WordStop &s, const char *offset, const char *why)
{
    if (!s.held)
        return "";
    return std::string("adapter=0 offset=") + offset + " value=" + s.held + " held word lost: " + why + "\n";
}

}  // namespace

TEST(WordProbeEndToEnd, TheWindowTellsEachKindApartAndLeavesItAsItWas)
{
    struct Case {
        const char *name;
        int item;
        const wchar_t *wordsLine;  // the start of the outcome line
        const wchar_t *label, *status;
        const char *programs;
    } cases[] = {
        {"genuine", 0, L"CONFIG EEPROM words: BUFFERED - ", L"WRITABLE", L"CONFIG PASS", "92 90"},
        {"at once", 1, L"CONFIG EEPROM words: AT ONCE - stores each word the moment it is written; a "
                       L"genuine FT232R holds the even word.",
         L"FIXED / SUSPECT", L"SUSPECT", ""},
        {"ignores", 2, L"CONFIG EEPROM words: IGNORED - ", L"FIXED / SUSPECT", L"SUSPECT", ""},
        {"ANDs", 3, L"CONFIG EEPROM words: IGNORED - ", L"FIXED / SUSPECT", L"SUSPECT", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("worde2e_") + std::to_string(c.item)), kFourKinds);
        Velquor v;
        ASSERT_TRUE(LaunchVelquor(BinDir(), VdevEnv(b), &v));
        SelectItem(v, kDeviceCombo, c.item);
        ASSERT_TRUE(WaitUntil([&] { return ListSelection(v, kDeviceCombo) == c.item; }, 5000));
        Click(v, kConfigButton);
        EXPECT_TRUE(WaitStatic(v, c.status, 30000));
        EXPECT_TRUE(WaitStatic(v, c.label, 5000));
        EXPECT_TRUE(WaitLog(v, c.wordsLine, 5000));
        EXPECT_TRUE(WaitUntil([&] { return IsEnabled(v, kConfigButton); }, 5000));
        CloseWindow(v);
        DWORD code = 1234;
        EXPECT_TRUE(WaitExit(&v, 15000, &code));
        EXPECT_EQ(0u, code);
        KillVelquor(&v);
        EXPECT_EQ(c.programs, ProgramValues(b));
        EXPECT_EQ("", Joined(TraceMarkers(b, "HARM")));
        EXPECT_TRUE(EepromAsInitial(b, c.item));
        EXPECT_TRUE(AllHandlesClosed(b));
    }
}

// AUTO in the window runs the word probe first too: the clone that stores each
// word at once gets no MaxPower write, and the speed stage still runs.
TEST(WordProbeEndToEnd, AutoInTheWindowProbesTheWordsFirstAndStillTestsTheSpeeds)
{
    VdevBench b = MakeVdevBench(L"worde2e_auto", std::string("speed instant\n") + kFourKinds);
    Velquor v;
    ASSERT_TRUE(LaunchVelquor(BinDir(), VdevEnv(b), &v));
    SelectItem(v, kDeviceCombo, 1);
    ASSERT_TRUE(WaitUntil([&] { return ListSelection(v, kDeviceCombo) == 1; }, 5000));
    Click(v, kAutoButton);
    EXPECT_TRUE(WaitLog(v, L"AUTO RESULT", 60000)) << Narrow(LogText(v));
    EXPECT_TRUE(WaitStatic(v, L"SUSPECT", 5000));
    EXPECT_TRUE(WaitStatic(v, L"FIXED / SUSPECT", 5000));
    std::wstring log = LogText(v);
    size_t words = log.find(L"CONFIG EEPROM words: AT ONCE - ");
    size_t speed = log.find(L"Testing 3000000 baud, pattern ");
    EXPECT_NE(std::wstring::npos, words) << Narrow(log);
    EXPECT_NE(std::wstring::npos, speed) << Narrow(log);
    EXPECT_LT(words, speed) << "the words are probed before the speed stage";
    EXPECT_TRUE(WaitUntil([&] { return IsEnabled(v, kAutoButton); }, 5000));
    CloseWindow(v);
    DWORD code = 1234;
    EXPECT_TRUE(WaitExit(&v, 15000, &code));
    EXPECT_EQ(0u, code);
    KillVelquor(&v);
    EXPECT_EQ("", ProgramValues(b));
    EXPECT_EQ("", Joined(TraceMarkers(b, "HARM")));
    EXPECT_TRUE(EepromAsInitial(b, 1));
}

TEST(WordProbeEndToEnd, TheConsoleRecordsEachKindAndItsReason)
{
    VdevBench b = MakeVdevBench(L"worde2e_cli", kFourKinds);
    std::wstring json = b.dir + L"r.jsonl", csv = b.dir + L"r.csv";
    CliRun run = RunCli(L"test --config --json " + Quote(json) + L" --csv " + Quote(csv), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;  // SUSPECT, no FAIL
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(4u, records.size()) << run.err;
    struct Want {
        const char *serial, *verdict, *config, *words, *detail;
    } wants[] = {
        {"VQW00001", "CONFIG PASS", "WRITABLE", "BUFFERED", ""},
        {"VQW00002", "SUSPECT", "FIXED / SUSPECT", "AT ONCE",
         "configuration FIXED / SUSPECT: EEPROM words AT ONCE: stores each word the moment it is written; "
         "a genuine FT232R holds the even word"},
        {"A50285BI", "SUSPECT", "FIXED / SUSPECT", "IGNORED",
         "configuration FIXED / SUSPECT: EEPROM words IGNORED: word writes were reported as done but "
         "nothing was stored"},
        {"VQW00004", "SUSPECT", "FIXED / SUSPECT", "IGNORED",
         "configuration FIXED / SUSPECT: EEPROM words IGNORED: word writes were reported as done but "
         "nothing was stored"},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.serial);
        const nlohmann::json *r = RecordOf(records, w.serial);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(w.verdict, (*r)["verdict"]);
        EXPECT_EQ(w.config, (*r)["config"]);
        EXPECT_EQ(w.words, (*r)["eeprom_words"]);
        EXPECT_EQ(w.detail, (*r)["detail"]);
        EXPECT_EQ(0, (*r)["status"]);
        EXPECT_EQ(90, (*r)["original_maxpower"]);
    }
    std::string table = ReadTextFile(csv);
    EXPECT_NE(std::string::npos, table.find(",verdict,config,eeprom_words,original_maxpower,"));
    EXPECT_NE(std::string::npos, table.find(",CONFIG PASS,WRITABLE,BUFFERED,90,"));
    // Only the genuine adapter gets the MaxPower probe.
    EXPECT_EQ("92 90", ProgramValues(b));
    EXPECT_EQ("", Joined(TraceMarkers(b, "HARM")));
    for (int k = 0; k < 4; k++)
        EXPECT_TRUE(EepromAsInitial(b, k)) << k;
}

// The test process ends right after a word write; velquor-cli finds the adapter
// and writes the original pair back (even word, then odd) before anything else.
TEST(WordProbeEndToEnd, AChildKilledBetweenTheWordWritesHasThePairPutBack)
{
    for (const WordStop &c : kWordStops) {
        SCOPED_TRACE(c.name);
        VdevBench b = MakeVdevBench(Widen(std::string("worde2e_kill_") + c.name),
                                    std::string("adapter\n  serial KILLW1\n  eeprom-words ") + c.kind +
                                        "\n  exit-after FT_WriteEE " + std::to_string(c.afterWrites) + "\n");
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(L"test --config --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(1u, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        EXPECT_EQ("ERROR", records[0]["verdict"]);
        EXPECT_NE(std::string::npos, records[0]["detail"].get<std::string>().find("after the test process ended"))
            << records[0]["detail"];
        EXPECT_EQ(1u, TraceMarkers(b, "EXIT").size());
        EXPECT_EQ("", ProgramValues(b));  // the configuration itself was never changed
        // The kill itself may leave a genuine chip's even word held (the library
        // marks it lost with the killed process); no write of either process harms it.
        EXPECT_EQ(HarmOfTheStop(c, "0x28", "its process ended"), Joined(TraceMarkers(b, "HARM")));
        EXPECT_TRUE(EepromAsInitial(b, 0));
    }
}

// Pulled out after any word write: the window cannot confirm the pair and says
// RESTORE FAIL with its box; no MaxPower write follows, and no write harms the
// adapter (a genuine chip's held word goes with the power, which the library
// marks).
TEST(WordProbeEndToEnd, AnUnplugAfterAnyWordWriteIsARestoreFailure)
{
    for (const WordStop &c : kWordStops) {
        SCOPED_TRACE(std::string(c.kind) + " unplugged after word write " + std::to_string(c.afterWrites));
        VdevBench b = MakeVdevBench(L"worde2e_unplug_" + Widen(c.name),
                                    std::string("adapter\n  eeprom-words ") + c.kind + "\n  unplug after FT_WriteEE " +
                                        std::to_string(c.afterWrites) + "\n");
        Velquor v;
        ASSERT_TRUE(LaunchVelquor(BinDir(), VdevEnv(b), &v));
        Click(v, kConfigButton);
        HWND box = WaitMessageBox(v, 30000);
        ASSERT_NE(nullptr, box);
        EXPECT_NE(std::wstring::npos, MessageBoxText(box).find(L"RESTORE FAILED"));
        EXPECT_NE(std::wstring::npos, LogText(v).find(L"RESTORE FAILED: the user-area words 0x"));
        EXPECT_TRUE(WaitStatic(v, L"RESTORE FAIL", 5000));
        AnswerMessageBox(box);
        CloseWindow(v);
        DWORD code = 1234;
        EXPECT_TRUE(WaitExit(&v, 15000, &code));
        EXPECT_EQ(0u, code);
        KillVelquor(&v);
        EXPECT_EQ("", ProgramValues(b));
        EXPECT_EQ(1u, TraceMarkers(b, "UNPLUG").size());
        // The default serial and description are longer strings: the pair starts later.
        EXPECT_EQ(HarmOfTheStop(c, "0x2a", "the adapter was unplugged"), Joined(TraceMarkers(b, "HARM")));
    }
}

// The same unplugs on the line: the test process cannot confirm the pair, and
// neither can velquor-cli with the adapter gone, so the record says RESTORE
// FAIL, exit 3, with the MaxPower first read; no MaxPower write follows and no
// write harms the adapter.
TEST(WordProbeEndToEnd, AnUnplugAfterAnyWordWriteIsARestoreFailureOnTheLine)
{
    for (const WordStop &c : kWordStops) {
        SCOPED_TRACE(std::string(c.kind) + " unplugged after word write " + std::to_string(c.afterWrites));
        VdevBench b = MakeVdevBench(L"worde2e_cli_unplug_" + Widen(c.name),
                                    std::string("adapter\n  serial UNPLW1\n  eeprom-words ") + c.kind +
                                        "\n  unplug after FT_WriteEE " + std::to_string(c.afterWrites) + "\n");
        std::wstring json = b.dir + L"r.jsonl";
        CliRun run = RunCli(L"test --config --json " + Quote(json), VdevEnv(b), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(3u, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(1u, records.size()) << run.err;
        EXPECT_EQ("RESTORE FAIL", records[0]["verdict"]);
        EXPECT_EQ(90, records[0]["original_maxpower"]);
        EXPECT_EQ("", ProgramValues(b));
        EXPECT_EQ(1u, TraceMarkers(b, "UNPLUG").size());
        EXPECT_EQ(HarmOfTheStop(c, "0x28", "the adapter was unplugged"), Joined(TraceMarkers(b, "HARM")));
    }
}

// AUTO runs the word probe before the speed stage: a known clone gets no
// MaxPower write, its verdict is SUSPECT with the reason, and its loopback is
// still measured; only the genuine adapter's configuration is written.
TEST(WordProbeEndToEnd, AutoOnTheLineProbesTheWordsFirstAndStillTestsTheSpeeds)
{
    VdevBench b = MakeVdevBench(L"worde2e_cli_auto", std::string("speed instant\n") + kFourKinds);
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --auto --size 64K --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;  // SUSPECT, no FAIL
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(4u, records.size()) << run.err;
    struct Want {
        const char *serial, *verdict, *words, *detailStart;
    } wants[] = {
        {"VQW00001", "PASS", "BUFFERED", ""},
        {"VQW00002", "SUSPECT", "AT ONCE", "configuration FIXED / SUSPECT: EEPROM words AT ONCE: "},
        {"A50285BI", "SUSPECT", "IGNORED", "configuration FIXED / SUSPECT: EEPROM words IGNORED: "},
        {"VQW00004", "SUSPECT", "IGNORED", "configuration FIXED / SUSPECT: EEPROM words IGNORED: "},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.serial);
        const nlohmann::json *r = RecordOf(records, w.serial);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ("auto", (*r)["test"]);
        EXPECT_EQ(w.verdict, (*r)["verdict"]);
        EXPECT_EQ(w.words, (*r)["eeprom_words"]);
        EXPECT_EQ(0u, (*r)["detail"].get<std::string>().find(w.detailStart)) << (*r)["detail"];
        ASSERT_EQ(3u, (*r)["bauds"].size()) << "the speed stage ran on every adapter";
        for (const nlohmann::json &baud : (*r)["bauds"]) {
            EXPECT_GT(baud["rx"].get<long long>(), 0);
            EXPECT_EQ(0, baud["mismatches"]);
        }
    }
    EXPECT_EQ("92 90", ProgramValues(b));
    EXPECT_EQ("", Joined(TraceMarkers(b, "HARM")));
    for (int k = 0; k < 4; k++)
        EXPECT_TRUE(EepromAsInitial(b, k)) << k;
}

// The put-back of the pair refused: velquor-cli says RESTORE FAIL, exit 3, as for
// the MaxPower restore, and makes no MaxPower write.
TEST(WordProbeEndToEnd, ARefusedPutBackIsARestoreFailureOnTheLine)
{
    VdevBench b = MakeVdevBench(L"worde2e_cli_putback",
                                "adapter\n  serial VQW00009\n  eeprom-words at-once\n"
                                "  fault FT_WriteEE call 2 status 12\n");
    std::wstring json = b.dir + L"r.jsonl";
    CliRun run = RunCli(L"test --config --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(3u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size()) << run.err;
    EXPECT_EQ("RESTORE FAIL", records[0]["verdict"]);
    EXPECT_EQ("RESTORE FAILED", records[0]["config"]);
    EXPECT_EQ(12, records[0]["status"]);
    EXPECT_EQ("", ProgramValues(b));
    EXPECT_FALSE(EepromAsInitial(b, 0));  // the test value is still stored, as the verdict warns
}
