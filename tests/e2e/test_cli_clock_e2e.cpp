// The adapter's bit clock through velquor-cli end to end, on the real-time
// virtual line: AUTO measures each adapter's clock against the PC's, an exact
// one within 0.25 % and a 3 % slow one failing with its figure, in the JSON and
// CSV records and the table; a single speed records none.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/vdev.h"

namespace {

// On this line at 256 KiB the console reads an exact adapter within 200 ppm and
// a 3 % slow one within 600 ppm in nearly every run, on both delivery models and
// on a loaded machine (bench/clock-bench.sh prints the figures over repeated
// runs). Now and then every chunk of one baud is seen a poll after its end (the
// polls' phase against the end held steady through the baud) and the figure
// strays by up to that poll's 0.18 ms over the bauds' 27 ms of line time
// between 1M and 3M: 3,073 ppm was seen once in 20 runs. The test allows half
// the 1 % verdict limit for either adapter, so it does not fail on such a run
// or on a small CI machine.
const int kAllowedPpm = 5000;

const nlohmann::json *BySerial(const std::vector<nlohmann::json> &records, const std::string &serial)
{
    for (const nlohmann::json &r : records)
        if (r["serial"] == serial)
            return &r;
    return nullptr;
}

// "3.0% slow (-30000 ppm)" as the records write it.
std::string ClockText(int ppm)
{
    long magnitude = std::labs(ppm);
    char text[64];
    if (magnitude >= 10000) {
        long tenths = (magnitude + 500) / 1000;
        snprintf(text, sizeof text, "%ld.%ld%% %s (%+d ppm)", tenths / 10, tenths % 10,
                 ppm < 0 ? "slow" : "fast", ppm);
    } else {
        long hundredths = (magnitude + 50) / 100;
        snprintf(text, sizeof text, "%ld.%02ld%% %s (%+d ppm)", hundredths / 100, hundredths % 100,
                 ppm < 0 ? "slow" : "fast", ppm);
    }
    return text;
}

}  // namespace

TEST(BitClock, AutoRecordsTheClockAndFailsAThreePercentSlowAdapter)
{
    // A USB transfer at a time, as the real driver hands bytes over, and packet
    // by packet.
    for (const char *delivery : {"transfer", "packet"}) {
        SCOPED_TRACE(delivery);
        VdevBench b = MakeVdevBench(L"cli_clock_auto_" + Widen(delivery),
                                    // No trace: each traced call takes a lock across
                                    // processes, which delays the answers it times.
                                    std::string("trace off\ndelivery ") + delivery +
                                        "\nadapter\n  serial EXACT1\n"
                                        "adapter\n  serial SLOW02\n  clock-error -3\n");
        std::wstring json = b.dir + L"records.jsonl", csv = b.dir + L"records.csv";
        // One at a time: each adapter's timing is a measurement.
        CliRun run = RunCli(L"test --auto --size 256K --pattern 55 --jobs 1 --json " + Quote(json) +
                                L" --csv " + Quote(csv),
                            VdevEnv(b), b.dir, 600000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(1u, run.code) << run.err;
        std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
        ASSERT_EQ(2u, records.size());

        const nlohmann::json *exact = BySerial(records, "EXACT1");
        ASSERT_NE(nullptr, exact);
        ASSERT_TRUE((*exact)["clock_error_ppm"].is_number_integer()) << exact->dump();
        int exactPpm = (*exact)["clock_error_ppm"].get<int>();
        EXPECT_LE(std::abs(exactPpm), kAllowedPpm) << exactPpm;
        EXPECT_EQ("PASS", (*exact)["verdict"]);
        EXPECT_EQ("", (*exact)["detail"]);

        const nlohmann::json *slow = BySerial(records, "SLOW02");
        ASSERT_NE(nullptr, slow);
        ASSERT_TRUE((*slow)["clock_error_ppm"].is_number_integer()) << slow->dump();
        int slowPpm = (*slow)["clock_error_ppm"].get<int>();
        EXPECT_LE(std::abs(slowPpm + 30000), kAllowedPpm) << slowPpm;
        EXPECT_EQ("FAIL", (*slow)["verdict"]);
        EXPECT_EQ("bit clock " + ClockText(slowPpm), (*slow)["detail"]);
        EXPECT_EQ(0, (*slow)["status"]);
        for (const nlohmann::json &baud : (*slow)["bauds"])
            EXPECT_EQ(0, baud["mismatches"]);  // its loopback itself is clean

        // The CSV's last column and the table's clock column carry the same figures.
        std::vector<std::string> rows = Lines(ReadTextFile(csv));
        ASSERT_EQ(3u, rows.size());
        EXPECT_NE(std::string::npos, rows[0].rfind(",clock_error_ppm"));
        int matched = 0;
        for (size_t i = 1; i < rows.size(); i++) {
            std::string last = rows[i].substr(rows[i].rfind(',') + 1);
            matched += last == std::to_string(exactPpm) || last == std::to_string(slowPpm);
        }
        EXPECT_EQ(2, matched) << rows[1] << "\n" << rows[2];
        char slowColumn[24];
        snprintf(slowColumn, sizeof slowColumn, "%+d", slowPpm);
        bool tableShows = false;
        for (const std::string &line : Lines(run.out))
            tableShows |= line.find("SLOW02") != std::string::npos && line.find(slowColumn) != std::string::npos;
        EXPECT_TRUE(tableShows) << run.out;
    }
}

TEST(BitClock, ASingleSpeedRecordsNoClock)
{
    VdevBench b = MakeVdevBench(L"cli_clock_single", "adapter\n  serial SLOW02\n  clock-error -3\n");
    std::wstring json = b.dir + L"records.jsonl";
    CliRun run = RunCli(L"test --speed 2M --size 64K --pattern 55 --json " + Quote(json), VdevEnv(b), b.dir);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    EXPECT_TRUE(records[0]["clock_error_ppm"].is_null()) << records[0].dump();
    EXPECT_EQ("PASS", records[0]["verdict"]);
}
