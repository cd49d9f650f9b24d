// `velquor-cli report --db` against real databases under Wine: the page made from
// the records table holds the same figures, identity signals and failed
// adapters as the page made from the same records' JSON Lines, with and without
// --lot and --since; --db and --from are one or the other; a database that
// cannot be read is named without its password and writes no page; a measured
// bit clock reads back the same from the database as from the file.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/db/db_access.h"
#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/vdev.h"

namespace {

// Two adapters sharing a serial, one with both data lines inverted (CHECK
// CONFIG, so its log goes into the page), one plain.
const char kBench[] =
    "speed instant\n"
    "adapter\n  serial DUP01\n  loc 0x2001\n"
    "adapter\n  serial DUP01\n  loc 0x2002\n"
    "adapter\n  serial INV001\n  loc 0x2003\n"
    "  eeprom-field InvertTXD 1\n  eeprom-field InvertRXD 1\n"
    "adapter\n  serial PLAIN1\n  loc 0x2004\n";

using Figure = std::tuple<std::string, std::string, std::string>;  // where, name, value

// Every data-figure of a page with the nearest id or data-key before it, in a
// fixed order: the same figures whatever order the records came in.
std::vector<Figure> Figures(const std::string &page)
{
    std::vector<Figure> out;
    const std::string mark = "data-figure=\"";
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        std::string before = page.substr(0, at);
        size_t id = before.rfind(" id=\"");
        size_t key = before.rfind("data-key=\"");
        std::string where;
        if (id != std::string::npos || key != std::string::npos) {
            size_t from = (key != std::string::npos && (id == std::string::npos || key > id))
                              ? key + 10
                              : id + 5;
            where = page.substr(from, page.find('"', from) - from);
        }
        size_t nameStart = at + mark.size();
        std::string name = page.substr(nameStart, page.find('"', nameStart) - nameStart);
        size_t valueStart = page.find('>', at) + 1;
        out.emplace_back(where, name,
                         page.substr(valueStart, page.find('<', valueStart) - valueStart));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The rows of the table with this id, sorted.
std::vector<std::string> TableRows(const std::string &page, const std::string &id)
{
    std::vector<std::string> rows;
    size_t at = page.find("<table id=\"" + id + "\"");
    if (at == std::string::npos)
        return rows;
    size_t end = page.find("</table>", at);
    for (size_t r = page.find("<tr>", at); r != std::string::npos && r < end;
         r = page.find("<tr>", r + 1))
        rows.push_back(page.substr(r, page.find("</tr>", r) - r));
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::string FigureOf(const std::vector<Figure> &figures, const std::string &where,
                     const std::string &name)
{
    for (const Figure &f : figures)
        if (std::get<0>(f) == where && std::get<1>(f) == name)
            return std::get<2>(f);
    return "<none>";
}

std::string Show(const std::vector<Figure> &figures)
{
    std::string text;
    for (const Figure &f : figures)
        text += std::get<0>(f) + "/" + std::get<1>(f) + "=" + std::get<2>(f) + "\n";
    return text;
}

// Two runs (two stations, two lots) into the database and one JSON Lines file;
// the pages from each source agree. badConnection reaches no database.
void PageFromTheDatabaseEqualsPageFromTheFile(const std::wstring &name,
                                              const std::wstring &connection,
                                              const std::string &password,
                                              const std::wstring &badConnection,
                                              const std::string &badPassword)
{
    VdevBench b = MakeVdevBench(name, kBench);
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    std::wstring logs = b.dir + L"logs";
    CreateDirectoryW(local.c_str(), nullptr);
    std::string seen;
    const wchar_t *const runs[][2] = {{L"ST-1", L"L-A"}, {L"ST-2", L"L-B"}};
    for (const auto &run : runs) {
        CliRun r = RunCli(L"test --size 64K --pattern 55 --json " + Quote(json) + L" --log-dir " +
                              Quote(logs) + L" --db " + Quote(connection) + L" --station " + run[0] +
                              L" --lot " + run[1],
                          EnvFor(b, local), b.dir);
        ASSERT_TRUE(r.finished) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("spool")) << r.err;
        seen += r.out + r.err;
    }
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(8u, records.size());
    std::string laterRun;  // the earliest time of the second run
    for (const nlohmann::json &r : records)
        if (r["station"] == "ST-2" && (laterRun.empty() || r["time"].get<std::string>() < laterRun))
            laterRun = r["time"].get<std::string>();

    const std::wstring filters[] = {L"", L" --lot L-B", L" --since " + Widen(laterRun),
                                    L" --lot L-A --since 2000-01-01"};
    for (const std::wstring &filter : filters) {
        SCOPED_TRACE(Narrow(filter));
        std::wstring fromPage = b.dir + L"from.html", dbPage = b.dir + L"db.html";
        CliRun from = RunCli(L"report --from " + Quote(json) + filter + L" --html " + Quote(fromPage),
                             EnvList(), b.dir);
        ASSERT_EQ(0u, from.code) << from.err;
        CliRun db = RunCli(L"report --db " + Quote(connection) + filter + L" --html " + Quote(dbPage),
                           EnvFor(b, local), b.dir);
        ASSERT_TRUE(db.finished) << db.err;
        ASSERT_EQ(0u, db.code) << db.err;
        seen += db.out + db.err;
        EXPECT_EQ(from.out.substr(0, from.out.find(" ->")), db.out.substr(0, db.out.find(" ->")));
        std::string a = ReadTextFile(fromPage), d = ReadTextFile(dbPage);
        ASSERT_FALSE(d.empty());
        seen += d;
        EXPECT_EQ(Show(Figures(a)), Show(Figures(d)));
        EXPECT_EQ(TableRows(a, "signal-table"), TableRows(d, "signal-table"));
        EXPECT_EQ(TableRows(a, "not-passed-table"), TableRows(d, "not-passed-table"));
        if (filter.empty()) {
            // The whole history: every record, DUP01 on three other adapters
            // (two ports, two stations), INV001's log read from its absolute path.
            EXPECT_NE(std::string::npos, db.out.find("report: 8 of 8 records")) << db.out;
            EXPECT_NE(std::string::npos, d.find("serial shared with 3 other adapters"));
            EXPECT_NE(std::string::npos, d.find("CHECK CONFIG"));
            EXPECT_EQ(std::string::npos, d.find("the log file could not be read"));
            EXPECT_EQ("8", FigureOf(Figures(d), "totals", "records")) << Show(Figures(d));
        }
        if (filter == L" --lot L-B") {
            // Only the second run's records, the signals still from the whole table.
            EXPECT_NE(std::string::npos, db.out.find("report: 4 of 8 records")) << db.out;
            EXPECT_NE(std::string::npos, d.find("serial shared with 3 other adapters"));
        }
    }

    // One source or the other: a usage error, no page, no password shown.
    std::wstring page = b.dir + L"both.html";
    CliRun both = RunCli(L"report --from " + Quote(json) + L" --db " + Quote(connection) + L" --html " +
                             Quote(page),
                         EnvFor(b, local), b.dir);
    EXPECT_EQ(64u, both.code);
    EXPECT_NE(std::string::npos, both.err.find("not both")) << both.err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(page.c_str()));
    seen += both.out + both.err;

    // A database that cannot be read is named, its password masked; no page.
    CliRun bad = RunCli(L"report --db " + Quote(badConnection) + L" --html " + Quote(page),
                        EnvFor(b, local), b.dir);
    EXPECT_EQ(64u, bad.code);
    EXPECT_NE(std::string::npos, bad.err.find("unable to read the records of the database"))
        << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("=***")) << bad.err;
    EXPECT_EQ(std::string::npos, bad.err.find(badPassword)) << bad.err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(page.c_str()));
    EXPECT_EQ(std::string::npos, seen.find(password));
}

}  // namespace

TEST(DatabaseReport, SqlitePageEqualsThePageOfTheSameRecordsFile)
{
    std::wstring dir = ScratchDir(L"db_report_sqlite_db");
    ASSERT_FALSE(HostPath(dir).empty());
    std::string missing = HostPath(ScratchDir(L"db_report_sqlite_none")) + "no-such-folder/";
    PageFromTheDatabaseEqualsPageFromTheFile(
        L"db_report_sqlite", SqliteConnection(dir, ";Timeout=60000;PWD={report-secret}"),
        "report-secret",
        Widen("Driver={SQLite3};Database=" + missing + "records.db;PWD={missing-secret}"),
        "missing-secret");
}

TEST(DatabaseReport, PostgresPageEqualsThePageOfTheSameRecordsFile)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_report", &why)) << why;
    PageFromTheDatabaseEqualsPageFromTheFile(
        L"db_report_pg", PgConnection("vq_report", PgPassword()), PgPassword(),
        PgConnection("vq_report", "Wr0ng-report"), "Wr0ng-report");
}

// A measured bit clock goes into the database and comes back: an AUTO run on
// the real-time line with a 3 % slow adapter stores its signed figure in the
// row's clock_error_ppm, and history and the report read from the database show
// the same figure as from the records file.
TEST(DatabaseReport, SqliteKeepsAMeasuredBitClockForHistoryAndTheReport)
{
    std::wstring dir = ScratchDir(L"db_clock_sqlite_db");
    ASSERT_FALSE(HostPath(dir).empty());
    std::wstring connection = SqliteConnection(dir, ";Timeout=60000");
    VdevBench b = MakeVdevBench(L"db_clock", "adapter\n  serial SLOW03\n  clock-error -3\n");
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    CreateDirectoryW(local.c_str(), nullptr);
    CliRun run = RunCli(L"test --auto --size 64K --pattern 55 --jobs 1 --lot L-C --json " + Quote(json) +
                            L" --db " + Quote(connection),
                        EnvFor(b, local), b.dir, 600000);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(1u, run.code) << run.err;  // the clock fails it
    EXPECT_EQ(std::string::npos, run.err.find("spool")) << run.err;
    std::vector<nlohmann::json> records = JsonLines(ReadTextFile(json));
    ASSERT_EQ(1u, records.size());
    ASSERT_TRUE(records[0]["clock_error_ppm"].is_number_integer()) << records[0].dump();
    int ppm = records[0]["clock_error_ppm"].get<int>();
    // Its own figure, well beyond the limit on the slow side (precision is not
    // this test's business: the clock tests hold it).
    EXPECT_LT(ppm, -20000);
    EXPECT_GT(ppm, -40000);

    std::vector<DbRow> rows;
    std::string why;
    ASSERT_TRUE(ReadDbTable(connection, "velquor_records", &rows, &why)) << why;
    ASSERT_EQ(1u, rows.size());
    ASSERT_TRUE(rows[0].count("clock_error_ppm"));
    ASSERT_TRUE(rows[0]["clock_error_ppm"].has_value());
    EXPECT_EQ(std::to_string(ppm), *rows[0]["clock_error_ppm"]);

    // history: the same record, figure and all, from either source; the table's
    // clock column shows it signed.
    char column[24];
    snprintf(column, sizeof column, "%+d", ppm);
    for (const std::wstring &source : {L"--db " + Quote(connection), L"--from " + Quote(json)}) {
        SCOPED_TRACE(Narrow(source.substr(0, 6)));
        CliRun h = RunCli(L"history --serial SLOW03 --json " + source, EnvFor(b, local), b.dir);
        ASSERT_EQ(0u, h.code) << h.err;
        std::vector<nlohmann::json> got = JsonLines(h.out);
        ASSERT_EQ(1u, got.size()) << h.out;
        EXPECT_EQ(records[0], got[0]);
        h = RunCli(L"history --serial SLOW03 " + source, EnvFor(b, local), b.dir);
        ASSERT_EQ(0u, h.code) << h.err;
        EXPECT_NE(std::string::npos, h.out.find(column)) << h.out;
    }

    // The report: the lot's clock chart with the figure, the same from both.
    std::wstring fromPage = b.dir + L"from.html", dbPage = b.dir + L"db.html";
    CliRun from = RunCli(L"report --from " + Quote(json) + L" --html " + Quote(fromPage), EnvList(), b.dir);
    ASSERT_EQ(0u, from.code) << from.err;
    CliRun db = RunCli(L"report --db " + Quote(connection) + L" --html " + Quote(dbPage),
                       EnvFor(b, local), b.dir);
    ASSERT_EQ(0u, db.code) << db.err;
    std::vector<Figure> fromFigures = Figures(ReadTextFile(fromPage)), dbFigures = Figures(ReadTextFile(dbPage));
    EXPECT_EQ(Show(fromFigures), Show(dbFigures));
    EXPECT_EQ("1", FigureOf(dbFigures, "clock:L-C", "n")) << Show(dbFigures);
    EXPECT_EQ(std::to_string(ppm), FigureOf(dbFigures, "clock:L-C", "median")) << Show(dbFigures);
    EXPECT_EQ("1", FigureOf(dbFigures, "clock:L-C", "beyond")) << Show(dbFigures);
}
