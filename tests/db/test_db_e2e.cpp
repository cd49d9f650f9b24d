// velquor-cli with --db against real databases under Wine (whose odbc32 hands
// the calls to the host's unixODBC): SQLite through its ODBC driver, and the
// PostgreSQL 15 server that scripts/db-tests starts for these tests. The rows
// are read back by the test's own ODBC code and compared with the JSON Lines
// records of the same run, field by field.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/db/db_access.h"
#include "tests/e2e/json_lines.h"
#include "tests/support/bench.h"
#include "tests/support/cli_run.h"
#include "tests/support/vdev.h"

namespace {

const wchar_t kQuickTest[] = L"test --speed 3M --size 64K --pattern 55";
const char kTable[] = "velquor_records";

std::vector<nlohmann::json> Records(const std::wstring &path)
{
    return JsonLines(ReadTextFile(path));
}

std::string Text(const nlohmann::json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    return v.dump();
}

// What each column of a record's row must hold, from its JSON line alone: every
// key but bauds as it is, the signals list joined by "; " (as the CSV holds it),
// and each baud's figures as <figure>_<1m|2m|3m> (absent when that baud was not
// tested).
DbRow ExpectedRow(const nlohmann::json &r)
{
    DbRow row;
    for (auto it = r.begin(); it != r.end(); ++it) {
        if (it.key() == "bauds")
            continue;
        if (it.key() == "signals") {
            std::string joined;
            for (const nlohmann::json &s : it.value())
                joined += (joined.empty() ? "" : "; ") + s.get<std::string>();
            row[it.key()] = joined;
            continue;
        }
        if (it.value().is_null())
            row[it.key()] = std::nullopt;
        else
            row[it.key()] = Text(it.value());
    }
    const std::pair<const char *, uint64_t> suffixes[] = {
        {"1m", 1000000}, {"2m", 2000000}, {"3m", 3000000}};
    for (const auto &s : suffixes) {
        const nlohmann::json *baud = nullptr;
        for (const nlohmann::json &b : r["bauds"])
            if (b["baud"].get<uint64_t>() == s.second)
                baud = &b;
        for (const char *f : {"tx", "rx", "mismatches", "timeouts", "throughput", "elapsed_ms"}) {
            std::string column = std::string(f) + "_" + s.first;
            if (baud)
                row[column] = Text((*baud)[f]);
            else
                row[column] = std::nullopt;
        }
    }
    return row;
}

std::string Show(const std::optional<std::string> &v)
{
    return v ? "'" + *v + "'" : "NULL";
}

// Every record is one row, equal field by field, and there is no other row.
void ExpectRowsAreTheRecords(const std::wstring &connection,
                             const std::vector<nlohmann::json> &records)
{
    std::vector<DbRow> rows;
    std::string why;
    ASSERT_TRUE(ReadDbTable(connection, kTable, &rows, &why)) << why;
    EXPECT_EQ(records.size(), rows.size());
    for (const nlohmann::json &r : records) {
        ASSERT_TRUE(r.contains("record_id")) << r.dump();
        std::string id = r["record_id"].get<std::string>();
        SCOPED_TRACE(id);
        int found = 0;
        for (const DbRow &row : rows) {
            auto it = row.find("record_id");
            if (it == row.end() || !it->second || *it->second != id)
                continue;
            found++;
            DbRow want = ExpectedRow(r);
            for (const auto &kv : want) {
                auto got = row.find(kv.first);
                ASSERT_NE(row.end(), got) << "no column " << kv.first;
                EXPECT_EQ(Show(kv.second), Show(got->second)) << kv.first;
            }
            for (const auto &kv : row)
                EXPECT_TRUE(want.count(kv.first)) << "a column the record does not have: "
                                                  << kv.first;
        }
        EXPECT_EQ(1, found) << "rows of the record";
    }
}

// The names and contents of every file under dir, for looking for a secret.
std::string EverythingUnder(const std::wstring &dir)
{
    std::string all;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return all;
    do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..")
            continue;
        all += Narrow(name) + "\n";
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            all += EverythingUnder(dir + L"\\" + name);
        else
            all += ReadTextFile(dir + L"\\" + name) + "\n";
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return all;
}

std::wstring SpoolDir(const std::wstring &localAppData)
{
    return localAppData + L"\\Velquor\\spool\\";
}

// The spool files (not their lock files) under a LOCALAPPDATA folder.
std::vector<std::wstring> SpoolFiles(const std::wstring &localAppData, const wchar_t *pattern)
{
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((SpoolDir(localAppData) + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do
        out.push_back(SpoolDir(localAppData) + fd.cFileName);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Two runs (two stations, a lot with a non-ASCII name) into one database; its
// rows are their records; history reads a serial back from the database and
// from the JSON Lines file alike; the password shows nowhere.
void RowsEqualTheRecords(const std::wstring &name, const std::wstring &connection,
                         const std::string &password)
{
    VdevBench b = MakeVdevBench(name, "speed instant\n");
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    CreateDirectoryW(local.c_str(), nullptr);
    std::string seen;
    for (const wchar_t *station : {L"ST-1", L"ST-2"}) {
        CliRun run = RunCli(std::wstring(kQuickTest) + L" --json " + Quote(json) + L" --db " +
                                Quote(connection) + L" --lot \"PO 7/\x00C9\" --station " + station,
                            EnvFor(b, local), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(0u, run.code) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("spool")) << run.err;
        seen += run.out + run.err;
    }
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(4u, records.size());
    for (const nlohmann::json &r : records) {
        EXPECT_EQ("PO 7/\xC3\x89", r["lot"]);
        EXPECT_EQ(32u, r["record_id"].get<std::string>().size());
    }
    ExpectRowsAreTheRecords(connection, records);

    // history: the serial's records, oldest first, the same from both sources.
    std::vector<std::string> wantIds;
    for (const nlohmann::json &r : records)
        if (r["serial"] == "VQ000001")
            wantIds.push_back(r["record_id"]);
    ASSERT_EQ(2u, wantIds.size());
    for (const std::wstring &source : {L"--db " + Quote(connection), L"--from " + Quote(json)}) {
        SCOPED_TRACE(Narrow(source.substr(0, 6)));
        CliRun run = RunCli(L"history --serial VQ000001 --json " + source, EnvFor(b, local), b.dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0u, run.code) << run.err;
        std::vector<nlohmann::json> got = JsonLines(run.out);
        ASSERT_EQ(2u, got.size()) << run.out << run.err;
        std::vector<std::string> ids;
        for (const nlohmann::json &r : got)
            ids.push_back(r["record_id"]);
        EXPECT_EQ(wantIds, ids);  // the file's order is the time order here
        EXPECT_LE(got[0]["time"].get<std::string>(), got[1]["time"].get<std::string>());
        for (const nlohmann::json &r : got) {
            for (const nlohmann::json &w : records) {
                if (w["record_id"] == r["record_id"]) {
                    EXPECT_EQ(w, r);
                }
            }
        }
        run = RunCli(L"history --serial VQ000001 " + source, EnvFor(b, local), b.dir);
        EXPECT_EQ(0u, run.code) << run.err;
        std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(3u, lines.size()) << run.out;
        EXPECT_EQ(0u, lines[0].find("TIME"));
        EXPECT_NE(std::string::npos, lines[1].find("ST-1"));
        EXPECT_NE(std::string::npos, lines[2].find("ST-2"));
        EXPECT_NE(std::string::npos, lines[2].find("0x1011"));
        seen += run.out + run.err;
        run = RunCli(L"history --serial NOSUCH " + source, EnvFor(b, local), b.dir);
        EXPECT_EQ(1u, run.code) << run.err;
        seen += run.out + run.err;
    }
    seen += ReadTextFile(json) + EverythingUnder(local);
    EXPECT_EQ(std::string::npos, seen.find(password));
}

// Starts the server again if the test stopped it, however the test ends, so
// that no later test finds it down.
struct ServerResume {
    bool stopped = false;
    ~ServerResume()
    {
        std::string ignored;
        if (stopped)
            PgControl("resume", &ignored);
    }
};

}  // namespace

TEST(Database, SqliteRowsEqualTheRecordsAndHistoryReadsThemBack)
{
    std::wstring dir = ScratchDir(L"db_sqlite_db");
    ASSERT_FALSE(HostPath(dir).empty());
    RowsEqualTheRecords(L"db_sqlite", SqliteConnection(dir, ";Timeout=60000"), "unused-secret");
}

TEST(Database, PostgresRowsEqualTheRecordsAndHistoryReadsThemBack)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_rows", &why)) << why;
    RowsEqualTheRecords(L"db_pg", PgConnection("vq_rows", PgPassword()), PgPassword());
}

TEST(Database, FourStationsAtOnceStoreEveryRecordOnce)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_stations", &why)) << why;
    std::wstring connection = PgConnection("vq_stations", PgPassword());
    struct Station {
        VdevBench bench;
        std::wstring json;
        CliProcess process;
    };
    std::vector<Station> stations(4);
    for (int i = 0; i < 4; i++) {
        Station &s = stations[i];
        s.bench = MakeVdevBench(L"db_station" + std::to_wstring(i), "speed instant\n");
        s.json = s.bench.dir + L"records.jsonl";
        ASSERT_TRUE(StartCli(BinDir(),
                             std::wstring(kQuickTest) + L" --json " + Quote(s.json) + L" --db " +
                                 Quote(connection) + L" --station LINE-" + std::to_wstring(i),
                             EnvFor(s.bench, s.bench.dir + L"local"), s.bench.dir, &s.process));
    }
    std::vector<nlohmann::json> all;
    for (Station &s : stations) {
        CliRun run = WaitCli(&s.process, 180000);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(0u, run.code) << run.err;
        EXPECT_EQ(std::string::npos, run.err.find("spool")) << run.err;
        std::vector<nlohmann::json> records = Records(s.json);
        EXPECT_EQ(2u, records.size());
        all.insert(all.end(), records.begin(), records.end());
    }
    ExpectRowsAreTheRecords(connection, all);
}

TEST(Database, ServerStoppedMidRunSpoolsAndSyncStoresEveryRecordOnce)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_outage", &why)) << why;
    std::wstring connection = PgConnection("vq_outage", PgPassword());
    std::string scenario;
    for (int i = 1; i <= 6; i++)
        scenario += "adapter\n  serial OUT00" + std::to_string(i) + "\n  loc 0x20" +
                    std::to_string(10 + i) + "\n";
    VdevBench b = MakeVdevBench(L"db_outage", scenario);
    // Whatever happens below, the server is back for the tests after this one.
    ServerResume resume;
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(),
                         std::wstring(kQuickTest) + L" --jobs 1 --json " + Quote(json) + L" --db " +
                             Quote(connection),
                         EnvFor(b, local), b.dir, &p));
    // The first record is in: the server goes away under the run.
    bool first = WaitUntil([&] { return !Lines(ReadTextFile(json)).empty(); }, 120000);
    bool stopped = first && PgControl("stop", &why);
    resume.stopped = stopped;
    CliRun run = WaitCli(&p, 180000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(stopped) << why;
    ASSERT_TRUE(run.finished) << run.err;
    // Every adapter passed, and records wait in the spool: 75, and the summary
    // says how many.
    EXPECT_EQ(75u, run.code) << run.err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(6u, records.size());
    size_t spooledLines = Count(run.err, "was kept in the spool");
    EXPECT_GE(spooledLines, 1u) << "no record came after the stop: " << run.err;
    EXPECT_NE(std::string::npos,
              run.out.find(std::to_string(spooledLines) + " record" +
                           (spooledLines == 1 ? "" : "s") + " kept in the spool"))
        << run.out;
    std::vector<std::wstring> spools = SpoolFiles(local, L"db-*.jsonl");
    ASSERT_EQ(1u, spools.size());
    EXPECT_EQ(spooledLines, Lines(ReadTextFile(spools[0])).size());

    // While it is down, sync keeps everything.
    CliRun down = RunCli(L"sync --db " + Quote(connection), EnvFor(b, local), b.dir);
    EXPECT_EQ(1u, down.code) << down.out << down.err;
    EXPECT_EQ(spooledLines, Lines(ReadTextFile(spools[0])).size());

    ASSERT_TRUE(PgControl("resume", &why)) << why;
    resume.stopped = false;
    CliRun sync = RunCli(L"sync --db " + Quote(connection), EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, sync.code) << sync.out << sync.err;
    EXPECT_NE(std::string::npos,
              sync.out.find(std::to_string(spooledLines) + " record(s) sent, 0 kept"))
        << sync.out;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(spools[0].c_str()));
    ExpectRowsAreTheRecords(connection, records);
    // Nothing more to send, and nothing sent twice.
    sync = RunCli(L"sync --db " + Quote(connection), EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, sync.code) << sync.err;
    EXPECT_NE(std::string::npos, sync.out.find("0 record(s) sent")) << sync.out;
    ExpectRowsAreTheRecords(connection, records);
    std::string everything = run.out + run.err + down.out + down.err + sync.out + sync.err +
                             EverythingUnder(local);
    EXPECT_EQ(std::string::npos, everything.find(PgPassword()));
}

// A connection that cannot work is refused before any adapter is touched, as a
// mistyped command is: exit 64, the reason, the connection with its password
// masked, and no record, log or table of results.
TEST(Database, AConnectionThatCannotWorkIsAUsageErrorBeforeAnyAdapter)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_password", &why)) << why;
    const std::string wrong = "Wr0ng;pass}}word";  // braced: ';' and a doubled '}' inside
    std::wstring dir = ScratchDir(L"db_refused_db");
    std::string host = HostPath(dir);
    ASSERT_FALSE(host.empty());
    struct Case {
        const char *what;
        std::wstring connection;
        const char *reason;  // a part of the driver's or the manager's words
    } cases[] = {
        {"a login refused", PgConnection("vq_password", wrong), "password authentication failed"},
        {"a database that does not exist", PgConnection("vq_no_such_db", PgPassword()),
         "does not exist"},
        {"a mistyped driver",
         Widen("Driver={SQLite 3};Database=" + host + "r.db;PWD={" + wrong + "}"), "SQLite 3"},
        {"a file in a missing folder",
         Widen("Driver={SQLite3};Database=" + host + "missing/r.db;PWD={" + wrong + "}"), ""},
        {"an unknown DSN", Widen("DSN=VelquorNoSuchLine;PWD={" + wrong + "}"), ""},
        // Malformed: a '{' never closed takes the rest of the string into its value.
        {"an unclosed brace in a value",
         Widen("Driver={SQLite3};PWD={" + wrong + "};Database={" + host + "r.db"), "connect failed"},
        {"an unclosed brace in the driver's name, the password inside it",
         Widen("Driver={SQLite3;Database=" + host + "r.db;PWD={" + wrong + "}"), "Can't open lib"},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VdevBench b = MakeVdevBench(L"db_refused" + std::to_wstring(index++), "speed instant\n");
        std::wstring json = b.dir + L"records.jsonl";
        std::wstring local = b.dir + L"local";
        std::wstring logs = b.dir + L"logs";
        std::wstring traces = b.dir + L"traces";
        CliRun run = RunCli(std::wstring(kQuickTest) + L" --json " + Quote(json) + L" --log-dir " +
                                Quote(logs) + L" --driver-trace " + Quote(traces) + L" --db " +
                                Quote(c.connection),
                            EnvFor(b, local), b.dir);
        ASSERT_TRUE(run.finished) << run.err;
        EXPECT_EQ(64u, run.code) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("cannot use the --db database \"")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("Nothing was tested.")) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.reason)) << run.err;
        // Pwd= or PWD=, masked.
        EXPECT_TRUE(run.err.find("wd=***") != std::string::npos ||
                    run.err.find("WD=***") != std::string::npos)
            << run.err;
        EXPECT_EQ("", run.out);  // no table, no summary
        EXPECT_EQ("", ReadTextFile(json));
        EXPECT_EQ("", FirstLogIn(logs));
        EXPECT_EQ(std::string::npos, EverythingUnder(traces).find("enumeration.vqtrace"))
            << "the driver was loaded";
        EXPECT_TRUE(SpoolFiles(local, L"db-*.jsonl").empty());
        // sync is refused the same way.
        CliRun sync = RunCli(L"sync --db " + Quote(c.connection), EnvFor(b, local), b.dir);
        EXPECT_EQ(64u, sync.code) << sync.err;
        EXPECT_NE(std::string::npos, sync.err.find("Nothing was sent.")) << sync.err;
        // A usage error quoting the connection string shows no password either.
        CliRun usage = RunCli(L"test " + Quote(c.connection), EnvFor(b, local), b.dir);
        EXPECT_EQ(64u, usage.code);
        std::string everything = run.out + run.err + sync.out + sync.err + usage.out + usage.err +
                                 EverythingUnder(local) + EverythingUnder(traces);
        for (const std::string &part : {wrong, std::string("Wr0ng"), std::string("pass}word")})
            EXPECT_EQ(std::string::npos, everything.find(part)) << part;
    }
}

// A database that does not answer is what the spool is for: the run goes on,
// its summary says how many records were kept and why, and the exit code says
// so without any text being read: 75 where every adapter passed.
TEST(Database, ADatabaseThatDoesNotAnswerSpoolsAndTheSummaryAndCodeSaySo)
{
    // A port where nothing listens: the connection is refused at once.
    const std::string secret = "n0-answer-secret";
    std::wstring silent = Widen("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=9;"
                                "Database=qa;Uid=velquor;Pwd=" + secret);
    VdevBench b = MakeVdevBench(L"db_silent", "speed instant\n");
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    CliRun run = RunCli(std::wstring(kQuickTest) + L" --json " + Quote(json) + L" --db " + Quote(silent),
                        EnvFor(b, local), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(75u, run.code) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.err.find("the database did not answer")) << run.err;
    EXPECT_EQ(2u, Count(run.err, "was kept in the spool")) << run.err;
    std::vector<std::string> out = Lines(run.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(0u, out.back().find("2 adapters: 2 PASS; ")) << out.back();
    EXPECT_NE(std::string::npos,
              out.back().find("; 2 records kept in the spool for `velquor-cli sync`: the database "
                              "was not reached: 08001 "))
        << out.back();
    EXPECT_EQ(2u, Records(json).size());
    std::vector<std::wstring> spools = SpoolFiles(local, L"db-*.jsonl");
    ASSERT_EQ(1u, spools.size());
    EXPECT_EQ(2u, Lines(ReadTextFile(spools[0])).size());
    // A run with a failure keeps its own code: nothing hides behind the spool.
    VdevBench failing = MakeVdevBench(L"db_silent_fail", "speed instant\nadapter\n  serial BAD001\n  loopback corrupt 5000\n");
    run = RunCli(std::wstring(kQuickTest) + L" --db " + Quote(silent), EnvFor(failing, local),
                 failing.dir);
    EXPECT_EQ(1u, run.code) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("1 record kept in the spool")) << run.out;
    EXPECT_EQ(std::string::npos, (run.out + run.err + EverythingUnder(local)).find(secret));
}

// A spool made under a connection that did not answer (a mistyped host or port)
// is not stranded: sync lists every spool with its records and the connection it
// was made for, and sends a chosen one to the right database, each record once.
TEST(Database, SyncListsEverySpoolAndSendsAChosenOneToAGivenDatabase)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_chosen", &why)) << why;
    std::wstring right = PgConnection("vq_chosen", PgPassword());
    const std::string secret = "typo-secret";
    std::wstring typo = Widen("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=9;"
                              "Database=vq_chosen;Uid=velquor;Pwd={" + secret + "}");
    VdevBench b = MakeVdevBench(L"db_chosen", "speed instant\n");
    std::wstring json = b.dir + L"records.jsonl";
    std::wstring local = b.dir + L"local";
    CliRun run = RunCli(std::wstring(kQuickTest) + L" --json " + Quote(json) + L" --db " + Quote(typo),
                        EnvFor(b, local), b.dir);
    ASSERT_EQ(75u, run.code) << run.err;
    std::vector<std::wstring> spools = SpoolFiles(local, L"db-*.jsonl");
    ASSERT_EQ(1u, spools.size());
    std::wstring name = spools[0].substr(spools[0].rfind(L'\\') + 1);
    // A spool of an earlier version, without its note, is listed too.
    std::wstring old = SpoolDir(local) + L"db-00000000000000aa.jsonl";
    ASSERT_TRUE(WriteTextFile(old, Lines(ReadTextFile(json))[0] + "\r\n"));

    CliRun list = RunCli(L"sync", EnvFor(b, local), b.dir);
    EXPECT_EQ(1u, list.code) << list.out << list.err;
    std::vector<std::string> rows = Lines(list.out);
    ASSERT_EQ(4u, rows.size()) << list.out;
    EXPECT_EQ(0u, rows[0].find("SPOOL")) << list.out;
    std::string typoRow = rows[1].find(Narrow(name)) == 0 ? rows[1] : rows[2];
    std::string oldRow = rows[1].find(Narrow(name)) == 0 ? rows[2] : rows[1];
    EXPECT_NE(std::string::npos, typoRow.find(" 2 records  Driver={PostgreSQL Unicode};"
                                              "Server=127.0.0.1;Port=9;"))
        << typoRow;
    EXPECT_NE(std::string::npos, typoRow.find("Pwd=***")) << typoRow;
    EXPECT_EQ(0u, oldRow.find("db-00000000000000aa.jsonl")) << oldRow;
    EXPECT_NE(std::string::npos, oldRow.find(" 1 record ")) << oldRow;
    EXPECT_NE(std::string::npos, oldRow.find("connection not noted")) << oldRow;
    EXPECT_NE(std::string::npos, rows[3].find("sync --spool NAME --db CONNECTION")) << rows[3];

    // The right connection's own spool is empty: sync says what else waits.
    CliRun own = RunCli(L"sync --db " + Quote(right), EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, own.code) << own.err;
    EXPECT_NE(std::string::npos, own.out.find("0 record(s) sent")) << own.out;
    EXPECT_NE(std::string::npos, own.out.find("Other spools hold records:")) << own.out;
    EXPECT_NE(std::string::npos, own.out.find(Narrow(name))) << own.out;

    CliRun chosen = RunCli(L"sync --spool " + name + L" --db " + Quote(right), EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, chosen.code) << chosen.out << chosen.err;
    EXPECT_NE(std::string::npos, chosen.out.find("2 record(s) sent, 0 kept")) << chosen.out;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(spools[0].c_str()));
    ExpectRowsAreTheRecords(right, Records(json));
    // The old spool holds a record already stored: sent by its name without
    // ".jsonl", it is stored once.
    chosen = RunCli(L"sync --spool db-00000000000000aa --db " + Quote(right), EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, chosen.code) << chosen.out << chosen.err;
    EXPECT_NE(std::string::npos, chosen.out.find("1 record(s) sent, 0 kept")) << chosen.out;
    ExpectRowsAreTheRecords(right, Records(json));
    list = RunCli(L"sync", EnvFor(b, local), b.dir);
    EXPECT_EQ(0u, list.code) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("No spooled records.")) << list.out;
    // A spool that is not there, or a name that is no spool's, is a usage error.
    for (const wchar_t *bad : {L"db-00000000000000aa", L"..\\records", L"db-x.unreadable.jsonl"}) {
        CliRun refused =
            RunCli(L"sync --spool " + Quote(bad) + L" --db " + Quote(right), EnvFor(b, local), b.dir);
        EXPECT_EQ(64u, refused.code) << Narrow(bad) << refused.err;
        EXPECT_NE(std::string::npos, refused.err.find("no spool named")) << refused.err;
    }
    std::string everything = run.out + run.err + list.out + own.out + chosen.out +
                             EverythingUnder(local);
    EXPECT_EQ(std::string::npos, everything.find(secret));
    EXPECT_EQ(std::string::npos, everything.find(PgPassword()));
}

// Stations spooling at once, syncs and runs side by side when the database
// comes: every record is stored once, the unreadable line is set aside intact.
TEST(Database, ConcurrentSpoolingAndSyncsLoseAndDuplicateNothing)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_concurrent", &why)) << why;
    std::wstring connection = PgConnection("vq_concurrent", PgPassword());
    std::wstring dir = ScratchDir(L"db_spool_db");
    std::wstring local = dir + L"local";
    CreateDirectoryW(local.c_str(), nullptr);
    struct Station {
        VdevBench bench;
        std::wstring json;
        CliProcess process;
    };
    std::vector<Station> stations(6);
    auto start = [&](int i) {
        Station &s = stations[i];
        s.bench = MakeVdevBench(L"db_spool" + std::to_wstring(i), "speed instant\n");
        s.json = s.bench.dir + L"records.jsonl";
        return StartCli(BinDir(),
                        std::wstring(kQuickTest) + L" --json " + Quote(s.json) + L" --db " +
                            Quote(connection) + L" --station S" + std::to_wstring(i),
                        EnvFor(s.bench, local), s.bench.dir, &s.process);
    };
    // Whatever happens below, the server is back for the tests after this one.
    ServerResume resume;
    // The server is down: four stations spool at once.
    ASSERT_TRUE(PgControl("stop", &why)) << why;
    resume.stopped = true;
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(start(i));
    for (int i = 0; i < 4; i++) {
        CliRun run = WaitCli(&stations[i].process, 180000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(75u, run.code) << run.err;
        EXPECT_EQ(2u, Count(run.err, "was kept in the spool")) << run.err;
    }
    std::vector<std::wstring> spools = SpoolFiles(local, L"db-*.jsonl");
    ASSERT_EQ(1u, spools.size());
    std::string spooled = ReadTextFile(spools[0]);
    EXPECT_EQ(8u, Lines(spooled).size());
    std::set<std::string> ids;
    for (const nlohmann::json &r : JsonLines(spooled))
        ids.insert(r["record_id"].get<std::string>());
    EXPECT_EQ(8u, ids.size());
    // A line no reader can take, written without its line end as a crash would.
    const std::string damaged = "{\"record_id\":\"torn\",\"time\":\"2026-";
    HANDLE h =
        CreateFileW(spools[0].c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    WriteFile(h, damaged.data(), static_cast<DWORD>(damaged.size()), &written, nullptr);
    CloseHandle(h);

    // The database comes: two syncs and two more stations at once.
    ASSERT_TRUE(PgControl("resume", &why)) << why;
    resume.stopped = false;
    std::vector<CliProcess> syncs(2);
    for (CliProcess &p : syncs)
        ASSERT_TRUE(StartCli(BinDir(), L"sync --db " + Quote(connection),
                             EnvFor(stations[0].bench, local), dir, &p));
    for (int i = 4; i < 6; i++)
        ASSERT_TRUE(start(i));
    for (CliProcess &p : syncs) {
        CliRun run = WaitCli(&p, 180000);
        ASSERT_TRUE(run.finished);
    }
    for (int i = 4; i < 6; i++) {
        CliRun run = WaitCli(&stations[i].process, 180000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0u, run.code) << run.err;
    }
    CliRun last = RunCli(L"sync --db " + Quote(connection), EnvFor(stations[0].bench, local), dir);
    EXPECT_EQ(0u, last.code) << last.out << last.err;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(spools[0].c_str()));
    std::vector<std::wstring> aside = SpoolFiles(local, L"db-*.unreadable.jsonl");
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(std::vector<std::string>{damaged}, Lines(ReadTextFile(aside[0])));

    std::vector<nlohmann::json> all;
    for (Station &s : stations) {
        std::vector<nlohmann::json> records = Records(s.json);
        EXPECT_EQ(2u, records.size());
        all.insert(all.end(), records.begin(), records.end());
    }
    ExpectRowsAreTheRecords(connection, all);

    // A record sent again (copied into the spool by hand) is stored once.
    ASSERT_TRUE(WriteTextFile(spools[0], Lines(ReadTextFile(stations[0].json))[0] + "\r\n"));
    last = RunCli(L"sync --db " + Quote(connection), EnvFor(stations[0].bench, local), dir);
    EXPECT_EQ(0u, last.code) << last.err;
    EXPECT_NE(std::string::npos, last.out.find("1 record(s) sent, 0 kept")) << last.out;
    ExpectRowsAreTheRecords(connection, all);
}

// A test process whose parent is killed during a change finishes it and stores
// its own record through the parent's path: the same row, lot and station as the
// parent would have stored, and the connection never on its command line.
TEST(Database, AChildWhoseParentIsGoneStoresItsOwnRecord)
{
    VdevBench b = MakeVdevBench(L"db_orphan", "adapter\n  serial ORPH01\n  eeprom-ms 3000\n");
    std::wstring connection = SqliteConnection(b.dir, ";Timeout=60000;PWD={orphan-secret}");
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring logs = b.dir + L"logs";
    std::wstring local = b.dir + L"local";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(),
                         L"test --config --json " + Quote(json) + L" --log-dir " + Quote(logs) +
                             L" --lot LOT-9 --station FIXTURE-B --db " + Quote(connection),
                         EnvFor(b, local), b.dir, &p));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return FirstLogIn(logs).find("CONFIG temporary MaxPower probe") != std::string::npos;
        },
        60000));
    OrphanEnd end = KillParentOfTheTestProcess(&p, 60000);
    ASSERT_EQ(1u, end.children);
    ASSERT_TRUE(end.opened);
    ASSERT_TRUE(end.ended);
    const CliRun &parent = end.parent;
    std::string err = ReadTextFile(p.errPath);
    EXPECT_NE(std::string::npos, err.find("the parent process is gone")) << err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("CONFIG PASS", records[0]["verdict"]);
    EXPECT_EQ("LOT-9", records[0]["lot"]);
    EXPECT_EQ("FIXTURE-B", records[0]["station"]);
    ExpectRowsAreTheRecords(connection, records);
    EXPECT_EQ(std::string::npos, (err + parent.out).find("orphan-secret"));
}

// A table made by an earlier version, without the word probe's and the bit
// clock's columns, gains both at the next run, and the word probe's outcomes of
// the four kinds of EEPROM reach their rows as the records hold them.
TEST(Database, AnOlderTableGainsTheNewColumnsAndTheirValuesReachTheRows)
{
    const char kinds[] =
        "speed instant\n"
        "adapter\n  serial VQW00001\n  eeprom-words buffered\n"
        "adapter\n  serial VQW00002\n  eeprom-words at-once\n"
        "adapter\n  serial A50285BI\n  eeprom-words ignore\n  eeprom fixed\n"
        "adapter\n  serial VQW00004\n  eeprom-words and\n";
    VdevBench b = MakeVdevBench(L"db_older_table", kinds);
    std::wstring connection = SqliteConnection(b.dir, ";Timeout=60000");
    std::wstring json = b.dir + L"r.jsonl";
    std::wstring local = b.dir + L"local";
    CreateDirectoryW(local.c_str(), nullptr);
    // The table as this version makes it, emptied and cut back to the columns an
    // earlier version made.
    CliRun first = RunCli(std::wstring(kQuickTest) + L" --db " + Quote(connection), EnvFor(b, local), b.dir);
    ASSERT_TRUE(first.finished) << first.err;
    std::string why;
    ASSERT_TRUE(ExecDb(connection, std::string("DELETE FROM ") + kTable, &why)) << why;
    for (const char *column : {"eeprom_words", "clock_error_ppm"})
        ASSERT_TRUE(ExecDb(connection, std::string("ALTER TABLE ") + kTable + " DROP COLUMN " + column, &why))
            << column << ": " << why;
    std::vector<DbRow> rows;
    ASSERT_TRUE(ReadDbTable(connection, kTable, &rows, &why)) << why;
    ASSERT_TRUE(rows.empty());

    CliRun run = RunCli(L"test --config --json " + Quote(json) + L" --db " + Quote(connection),
                        EnvFor(b, local), b.dir);
    ASSERT_TRUE(run.finished) << run.err;
    EXPECT_EQ(2u, run.code) << run.err;  // three SUSPECT, no FAIL
    EXPECT_EQ(std::string::npos, run.err.find("spool")) << run.err;
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(4u, records.size());
    std::set<std::string> words;
    for (const nlohmann::json &r : records)
        words.insert(r["eeprom_words"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{"BUFFERED", "AT ONCE", "IGNORED"}), words);
    ExpectRowsAreTheRecords(connection, records);
}

// A long spool of earlier runs is sent beside the run's first test, never
// before it: the adapter's test begins while the spool is still being sent, and
// every record, spooled or new, is stored once.
TEST(Database, ALongSpoolIsSentWithoutDelayingTheFirstTest)
{
    std::string why;
    ASSERT_TRUE(MakePgDatabase("vq_spool_ahead", &why)) << why;
    std::wstring connection = PgConnection("vq_spool_ahead", PgPassword());
    VdevBench b = MakeVdevBench(L"db_spool_ahead", "speed instant\nadapter\n  serial AHEAD1\n");
    std::wstring local = b.dir + L"local";
    std::wstring logs = b.dir + L"logs";
    ServerResume resume;
    // A run while the server is down leaves its record in the connection's spool.
    resume.stopped = PgControl("stop", &why);
    ASSERT_TRUE(resume.stopped) << why;
    CliRun first = RunCli(std::wstring(kQuickTest) + L" --db " + Quote(connection), EnvFor(b, local), b.dir);
    ASSERT_EQ(75u, first.code) << first.err;
    std::vector<std::wstring> spools = SpoolFiles(local, L"db-*.jsonl");
    ASSERT_EQ(1u, spools.size());
    std::vector<std::string> lines = Lines(ReadTextFile(spools[0]));
    ASSERT_EQ(1u, lines.size());
    // Many earlier records: the same line under record ids of their own.
    const std::string key = "\"record_id\":\"";
    size_t at = lines[0].find(key);
    ASSERT_NE(std::string::npos, at);
    at += key.size();
    const int kSpooled = 20000;
    std::string spool = lines[0] + "\r\n";
    for (int i = 0; i < kSpooled; i++) {
        char id[40];
        snprintf(id, sizeof id, "%032x", i + 1);
        spool += lines[0].substr(0, at) + id + lines[0].substr(at + 32) + "\r\n";
    }
    HANDLE h = CreateFileW(spools[0].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD wrote = 0;
    WriteFile(h, spool.data(), static_cast<DWORD>(spool.size()), &wrote, nullptr);
    CloseHandle(h);
    ASSERT_EQ(spool.size(), wrote);
    ASSERT_TRUE(PgControl("resume", &why)) << why;
    resume.stopped = false;

    std::wstring json = b.dir + L"r.jsonl";
    CliProcess p;
    ASSERT_TRUE(StartCli(BinDir(),
                         std::wstring(kQuickTest) + L" --json " + Quote(json) + L" --log-dir " + Quote(logs) +
                             L" --db " + Quote(connection),
                         EnvFor(b, local), b.dir, &p));
    ASSERT_TRUE(WaitUntil([&] { return !FirstLogIn(logs).empty(); }, 120000));
    std::string errAtStart = ReadTextFile(p.errPath);
    CliRun run = WaitCli(&p, 300000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.code) << run.err;
    // The test began before the spool was all sent.
    EXPECT_EQ(std::string::npos, errAtStart.find("spooled record(s) sent")) << errAtStart;
    EXPECT_NE(std::string::npos, run.err.find(std::to_string(kSpooled + 1) + " spooled record(s) sent"))
        << run.err;
    std::vector<DbRow> rows;
    ASSERT_TRUE(ReadDbTable(connection, "velquor_records", &rows, &why)) << why;
    EXPECT_EQ(static_cast<size_t>(kSpooled + 2), rows.size());
    std::vector<nlohmann::json> records = Records(json);
    ASSERT_EQ(1u, records.size());
    size_t stored = 0;
    for (const DbRow &row : rows)
        stored += row.at("record_id") && *row.at("record_id") == records[0]["record_id"].get<std::string>();
    EXPECT_EQ(1u, stored);
}

// velquor-cli killed at many moments of a batch of four that stores into a
// database: once the test processes have ended, each adapter's record is a row
// exactly once (and a line of the JSON file exactly once), whether velquor-cli
// stored it, a test process did, or both did (the row is keyed by record_id).
TEST(Database, TheParentKilledAtAnyMomentLeavesEachRecordOneRow)
{
    const char *const serials[] = {"DBK01", "DBK02", "DBK03", "DBK04"};
    std::string scenario;
    for (int i = 0; i < 4; i++)
        scenario += std::string("adapter\n  serial ") + serials[i] + "\n  eeprom-ms " +
                    std::to_string(20 + 250 * i) + "\n";
    struct Moment {
        std::string name;
        DWORD pauseMs;   // after every test process runs
        size_t jsonLines;  // or: the moment the JSON file holds this many lines
    };
    std::vector<Moment> moments;
    for (DWORD ms = 0; ms <= 1500; ms += 250)
        moments.push_back({"pause_" + std::to_string(ms), ms, 0});
    for (size_t n = 1; n <= 4; n++)
        moments.push_back({"json_" + std::to_string(n), 0, n});
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.name);
        VdevBench b = MakeVdevBench(L"db_kill_" + Widen(m.name), scenario);
        std::wstring connection = SqliteConnection(b.dir, ";Timeout=60000");
        std::wstring json = b.dir + L"r.jsonl";
        std::wstring local = b.dir + L"local";
        CliProcess p;
        ASSERT_TRUE(StartCli(BinDir(), L"test --config --json " + Quote(json) + L" --db " + Quote(connection),
                             EnvFor(b, local), b.dir, &p));
        ASSERT_TRUE(WaitUntil([&] { return CliChildrenOf(p.pid).size() == 4u; }, 60000));
        if (m.jsonLines) {
            ULONGLONG end = GetTickCount64() + 60000;
            while (Lines(ReadTextFile(json)).size() < m.jsonLines && GetTickCount64() < end)
                Sleep(1);
        } else {
            Sleep(m.pauseMs);
        }
        std::vector<DWORD> children = CliChildrenOf(p.pid);
        TerminateProcess(p.process, 9);
        WaitCli(&p, 30000);
        for (DWORD pid : children) {
            HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
            if (!child)
                continue;
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 60000));
            CloseHandle(child);
        }
        std::string why;
        std::vector<DbRow> rows;
        ASSERT_TRUE(ReadDbTable(connection, "velquor_records", &rows, &why)) << why;
        std::vector<nlohmann::json> records = Records(json);
        for (const char *serial : serials) {
            SCOPED_TRACE(serial);
            size_t inDb = 0, inFile = 0;
            for (const DbRow &row : rows)
                inDb += row.at("serial") && *row.at("serial") == serial;
            for (const nlohmann::json &r : records)
                inFile += r["serial"] == serial;
            EXPECT_EQ(1u, inDb);
            EXPECT_EQ(1u, inFile);
        }
        EXPECT_TRUE(SpoolFiles(local, L"db-*.jsonl").empty());
    }
}
