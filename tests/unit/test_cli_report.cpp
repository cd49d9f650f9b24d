// The batch report's pure parts: escaping outside text, the command line, the
// figures gathered from records, the SVG charts and the page as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "console/options.h"
#include "report/chart.h"
#include "report/data.h"
#include "report/html.h"
#include "report/options.h"
#include "report/out.h"
#include "report/signals.h"
#include "tests/support/cli_line.h"
#include "tests/support/report_page.h"

namespace {

std::string Text(ReportOut *out)
{
    std::string s = out->data ? std::string(out->data, out->length) : std::string();
    ReportOutFree(out);
    return s;
}

CliRecord Rec(const char *time, const char *lot, const char *station, const char *serial,
              const char *verdict, uint64_t t1, uint64_t t3)
{
    CliRecord r = {};
    snprintf(r.time, sizeof r.time, "%s", time);
    snprintf(r.lot, sizeof r.lot, "%s", lot);
    snprintf(r.station, sizeof r.station, "%s", station);
    snprintf(r.serial, sizeof r.serial, "%s", serial);
    snprintf(r.verdict, sizeof r.verdict, "%s", verdict);
    strcpy(r.test, "auto");
    r.port = 0x1011;
    r.originalMaxPower = -1;
    if (t1)
        r.bauds[0] = {1, 393216, 393216, 0, 0, t1, 4000};
    if (t3)
        r.bauds[2] = {1, 393216, 393216, 0, 0, t3, 1500};
    return r;
}

size_t Count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

ReportMeta Meta()
{
    static const char *const sources[] = {"C:\\line\\records.jsonl"};
    return ReportMeta{"2026-12-17T02:00:00Z", "1.0.0", sources, 1, "", "", 0};
}

}  // namespace

TEST(ReportOut, OutsideTextCanNeverOpenMarkup)
{
    struct Case { const char *in; const char *out; } cases[] = {
        {"plain", "plain"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b", "a &amp; b"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
    };
    for (const Case &c : cases) {
        ReportOut out = {};
        OutEscaped(&out, c.in);
        EXPECT_EQ(c.out, Text(&out)) << c.in;
    }
    ReportOut out = {};
    for (int i = 0; i < 100000; i++)
        OutRaw(&out, "0123456789");
    EXPECT_EQ(1000000u, out.length);
    EXPECT_EQ(0, out.failed);
    ReportOutFree(&out);

    struct Fixed { double v; int d; const char *text; } fixed[] = {
        {0.05, 1, "0.1"}, {0.25, 1, "0.3"}, {97.5, 0, "98"}, {-0.04, 1, "0.0"}, {12.3456, 2, "12.35"},
        {100, 1, "100.0"},
    };
    for (const Fixed &f : fixed) {
        ReportOut o = {};
        OutFixed(&o, f.v, f.d);
        EXPECT_EQ(f.text, Text(&o)) << f.v;
    }
}

TEST(ReportOptions, SourcesFiltersAndPage)
{
    CliOptions o = ParseCliLine({L"report", L"--from", L"a.jsonl", L"b.jsonl", L"--lot", L"L7", L"--since",
                          L"2026-12-01", L"--html", L"r.html", L"--from", L"c.jsonl"});
    ASSERT_EQ(CLI_REPORT, o.command) << o.error;
    ASSERT_EQ(3, o.report.fromCount);
    EXPECT_STREQ(L"a.jsonl", o.report.from[0]);
    EXPECT_STREQ(L"c.jsonl", o.report.from[2]);
    EXPECT_STREQ(L"L7", o.report.lot);
    EXPECT_EQ(1, o.report.lotGiven);
    EXPECT_STREQ("2026-12-01", o.report.since);
    EXPECT_STREQ(L"r.html", o.report.html);

    o = ParseCliLine({L"report", L"--from", L"a.jsonl", L"--html", L"r.html"});
    ASSERT_EQ(CLI_REPORT, o.command) << o.error;
    EXPECT_EQ(0, o.report.lotGiven);
    EXPECT_STREQ("", o.report.since);
    EXPECT_STREQ(L"", o.report.db);

    // The database instead of files; a password in it is never echoed in an error.
    o = ParseCliLine({L"report", L"--db", L"DSN=vq;PWD=s3cret", L"--lot", L"L7", L"--html", L"r.html"});
    ASSERT_EQ(CLI_REPORT, o.command) << o.error;
    EXPECT_EQ(0, o.report.fromCount);
    EXPECT_STREQ(L"DSN=vq;PWD=s3cret", o.report.db);
    EXPECT_STREQ(L"L7", o.report.lot);
    o = ParseCliLine({L"report", L"--db", L"DSN=vq;PWD=s3cret", L"--db", L"DSN=vq;PWD=s3cret", L"--html",
               L"r.html"});
    EXPECT_EQ(CLI_USAGE_ERROR, o.command);
    EXPECT_EQ(nullptr, wcsstr(o.error, L"s3cret")) << std::wstring(o.error).c_str();

    struct Bad { std::vector<const wchar_t *> args; const wchar_t *reason; } bad[] = {
        {{L"report", L"--html", L"r.html"}, L"--from"},
        {{L"report", L"--from", L"a"}, L"--html"},
        {{L"report", L"--from", L"--html", L"r.html"}, L"--from needs a file"},
        {{L"report", L"--from", L"a", L"--html"}, L"missing value"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--since", L"2026-13-01"}, L"--since"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--since", L"2026-02-30"}, L"--since"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--since", L"yesterday"}, L"--since"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--db", L"DSN=x"}, L"not both"},
        {{L"report", L"--db", L"DSN=x", L"--from", L"a", L"--html", L"r"}, L"not both"},
        {{L"report", L"--db", L"DSN=x", L"--db", L"DSN=y", L"--html", L"r"}, L"--db"},
        {{L"report", L"--db", L"", L"--html", L"r"}, L"--db"},
        {{L"report", L"--html", L"r", L"--db"}, L"missing value"},
        {{L"report", L"--html", L"r", L"--lot", L"a"}, L"or --db CONNECTION"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--html", L"s"}, L"--html"},
        {{L"report", L"--from", L"a", L"--html", L"r", L"--lot", L"a", L"--lot", L"b"}, L"--lot"},
    };
    for (const Bad &b : bad) {
        CliOptions f = ParseCliLine(b.args);
        EXPECT_EQ(CLI_USAGE_ERROR, f.command);
        EXPECT_NE(nullptr, wcsstr(f.error, b.reason)) << std::wstring(f.error).c_str();
    }

    struct Since { const wchar_t *text; int ok; } since[] = {
        {L"2026-12-17", 1}, {L"2024-02-29", 1}, {L"2026-02-29", 0}, {L"2000-02-29", 1},
        {L"1900-02-29", 0}, {L"2026-12-17T02:00:00Z", 1}, {L"2026-12-17T24:00:00Z", 0},
        {L"2026-12-17 02:00:00", 0}, {L"2026-1-7", 0}, {L"", 0},
    };
    for (const Since &s : since)
        EXPECT_EQ(s.ok, IsReportSince(s.text)) << std::wstring(s.text).c_str();
    EXPECT_TRUE(RecordTimeAtOrAfter("2026-12-17T00:00:00Z", "2026-12-17"));
    EXPECT_FALSE(RecordTimeAtOrAfter("2026-12-16T23:59:59Z", "2026-12-17"));
    EXPECT_TRUE(RecordTimeAtOrAfter("2026-12-17T10:00:00Z", "2026-12-17T10:00:00Z"));
    EXPECT_FALSE(RecordTimeAtOrAfter("2026-12-17T09:59:59Z", "2026-12-17T10:00:00Z"));
}

TEST(ReportData, GroupsHistogramsAndTheIdeal)
{
    std::vector<CliRecord> r = {
        Rec("2026-12-15T08:00:00Z", "B", "ST2", "S1", "PASS", 0, 0),
        Rec("2026-12-15T09:00:00Z", "A", "ST1", "S2", "FAIL", 0, 0),
        Rec("2026-12-16T09:00:00Z", "A", "ST1", "S3", "PASS", 0, 0),
        Rec("2026-12-16T10:00:00Z", "", "ST1", "S4", "weird", 0, 0),
        Rec("2026-12-16T11:00:00Z", "B", "ST2", "S5", "CONFIG PASS", 0, 0),
    };
    ReportGroup *g = nullptr;
    ASSERT_EQ(3, GroupRecords(r.data(), 5, REPORT_BY_LOT, &g));
    EXPECT_STREQ("", g[0].key);
    EXPECT_EQ(1u, g[0].counts[REPORT_VERDICT_OTHER]);
    EXPECT_STREQ("A", g[1].key);
    EXPECT_EQ(2u, g[1].total);
    EXPECT_EQ(1u, g[1].counts[ReportVerdictIndex("FAIL")]);
    EXPECT_STREQ("B", g[2].key);
    EXPECT_EQ(1u, g[2].counts[ReportVerdictIndex("CONFIG PASS")]);
    free(g);
    ASSERT_EQ(2, GroupRecords(r.data(), 5, REPORT_BY_DAY, &g));
    EXPECT_STREQ("2026-12-15", g[0].key);
    EXPECT_EQ(2u, g[0].total);
    EXPECT_EQ(3u, g[1].total);
    free(g);
    ASSERT_EQ(0, GroupRecords(r.data(), 0, REPORT_BY_STATION, &g));
    free(g);

    // 4096-byte chunks, each its line time plus 1 ms.
    EXPECT_NEAR(97616.8, StopAndWaitIdeal(1000000), 0.1);
    EXPECT_NEAR(190689.0, StopAndWaitIdeal(2000000), 0.5);
    EXPECT_NEAR(279526.6, StopAndWaitIdeal(3000000), 0.5);

    std::vector<uint64_t> v = {50, 10, 40, 30, 20, 1000};
    ReportHistogram h;
    BuildHistogram(v.data(), v.size(), 0, 100, &h);
    EXPECT_EQ(6u, h.n);
    EXPECT_EQ(10u, h.min);
    EXPECT_EQ(30u, h.median);  // the lower middle of an even count
    EXPECT_EQ(1000u, h.max);
    uint64_t sum = 0;
    for (uint64_t c : h.counts)
        sum += c;
    EXPECT_EQ(6u, sum);
    EXPECT_GT(h.binWidth * REPORT_HISTOGRAM_BINS, 1000.0);  // the largest value is inside
    EXPECT_EQ(1u, h.counts[REPORT_HISTOGRAM_BINS - 1]);
    BuildHistogram(nullptr, 0, 0, 100, &h);
    EXPECT_EQ(0u, h.n);
    EXPECT_DOUBLE_EQ(100.0 / REPORT_HISTOGRAM_BINS, h.binWidth);
    // Figures close together: the range starts below the smallest, not at zero,
    // and every value falls inside it.
    std::vector<uint64_t> close = {270000, 275000, 272000};
    BuildHistogram(close.data(), close.size(), 279527 * 0.9, 279527 * 1.02, &h);
    EXPECT_DOUBLE_EQ(251574.0, h.lo);
    EXPECT_GT(h.lo + h.binWidth * REPORT_HISTOGRAM_BINS, 279527.0);
    sum = 0;
    for (uint64_t c : h.counts)
        sum += c;
    EXPECT_EQ(3u, sum);
    EXPECT_EQ(0u, h.counts[0]);
    // A figure far below pulls the range down to 9/10 of it.
    close.push_back(1000);
    BuildHistogram(close.data(), close.size(), 279527 * 0.9, 279527 * 1.02, &h);
    EXPECT_DOUBLE_EQ(900.0, h.lo);
    EXPECT_EQ(1u, h.counts[0]);

    CliRecord q = Rec("t", "", "", "S", "PASS", 97000, 270000);
    EXPECT_EQ(5500u, QualificationMs(q));
    EXPECT_EQ(0u, QualificationMs(Rec("t", "", "", "S", "ERROR", 0, 0)));
}

TEST(ReportCharts, BarsAndHistogramsDrawTheirFiguresAndEscapeLabels)
{
    ReportGroup groups[2] = {};
    strcpy(groups[0].key, "<lot & 'one'>");
    groups[0].total = 3;
    groups[0].counts[ReportVerdictIndex("PASS")] = 2;
    groups[0].counts[ReportVerdictIndex("FAIL")] = 1;
    groups[1].total = 6;
    groups[1].counts[ReportVerdictIndex("SUSPECT")] = 6;
    ReportOut out = {};
    SvgVerdictBars(&out, "Verdicts per lot", "(no lot)", groups, 2);
    std::string svg = Text(&out);
    EXPECT_EQ(0u, svg.find("<svg "));
    EXPECT_EQ("</svg>", svg.substr(svg.size() - 6));
    EXPECT_EQ(std::string::npos, svg.find("<lot"));
    EXPECT_NE(std::string::npos, svg.find("&lt;lot &amp; &#39;one&#39;&gt;"));
    EXPECT_NE(std::string::npos, svg.find(">(no lot)<"));
    EXPECT_NE(std::string::npos, svg.find("<title>&lt;lot &amp; &#39;one&#39;&gt;: 2 PASS</title>"));
    EXPECT_NE(std::string::npos, svg.find("<title>(no lot): 6 SUSPECT</title>"));
    // Each total at its bar's end, and once more as a tick of the records axis
    // (0 to 6, step 1), which is labelled.
    EXPECT_EQ(2u, Count(svg, ">3</text>"));
    EXPECT_EQ(2u, Count(svg, ">6</text>"));
    EXPECT_EQ(7u, Count(svg, "data-tick=\"1\">"));
    EXPECT_NE(std::string::npos, svg.find(">records</text>"));
    // The legend names only the verdicts present.
    EXPECT_NE(std::string::npos, svg.find(">FAIL</text>"));
    EXPECT_EQ(std::string::npos, svg.find(">ERROR</text>"));
    // The longest bar spans the whole width: 6 of 6 over 480 units.
    EXPECT_NE(std::string::npos, svg.find("width=\"480.0\""));

    std::vector<uint64_t> v = {90000, 95000, 99000};
    ReportHistogram h;
    BuildHistogram(v.data(), v.size(), 0, 100000, &h);
    out = {};
    SvgHistogram(&out, "Throughput at 1M", h, 1, "throughput at 1M (B/s)", "records", 97617,
                 "ideal 97617 B/s");
    svg = Text(&out);
    // Both axes labelled; the ticks fall on round values only.
    EXPECT_NE(std::string::npos, svg.find(">throughput at 1M (B/s)</text>"));
    EXPECT_NE(std::string::npos, svg.find("rotate(-90)\" text-anchor=\"middle\">records</text>"));
    size_t ticks = 0;
    for (size_t at = svg.find("data-tick=\"1\">"); at != std::string::npos;
         at = svg.find("data-tick=\"1\">", at + 1)) {
        ticks++;
        long value = std::stol(svg.substr(at + 14));
        EXPECT_EQ(0, value % 1000) << svg.substr(at, 30);  // a range of some 10000 B/s: steps of 1000s
    }
    EXPECT_GE(ticks, 3u);
    EXPECT_NE(std::string::npos, svg.find(">ideal 97617 B/s</text>"));
    EXPECT_NE(std::string::npos, svg.find("stroke-dasharray"));
    EXPECT_EQ(3u, Count(svg, ": 1</title>"));  // three bins of one value each
    out = {};
    BuildHistogram(nullptr, 0, 0, 1000, &h);
    SvgHistogram(&out, "Time", h, 1000, "time (s)", "records", 0, "");
    svg = Text(&out);
    EXPECT_NE(std::string::npos, svg.find(">no figures</text>"));
    EXPECT_EQ(std::string::npos, svg.find("stroke-dasharray"));
}

TEST(ReportPage, FiguresEqualTheRecordsAndNothingOutsideTheFileIsNeeded)
{
    std::vector<CliRecord> r;
    const char *verdicts[] = {"PASS", "PASS", "FAIL", "SUSPECT", "CONFIG PASS", "CHECK CONFIG",
                              "PASS", "RESTORE FAIL", "PASS", "ERROR"};
    for (int i = 0; i < 10; i++) {
        char serial[16];
        snprintf(serial, sizeof serial, "VQ%06d", i % 8);  // two serials twice
        r.push_back(Rec(i < 6 ? "2026-12-15T08:00:00Z" : "2026-12-16T08:00:00Z", i % 2 ? "L1" : "L2",
                        i < 3 ? "ST-A" : "ST-B", serial, verdicts[i], 90000 + i * 100, 270000 + i));
    }
    strcpy(r[2].description, "<img src=x onerror=alert(1)>");
    strcpy(r[2].detail, "first mismatch at offset 1000: sent 0x55, received 0xAA");
    AddCliSignal(&r[3], "serial shared with 1 other adapter");
    std::vector<ReportLog> logs(r.size(), ReportLog{nullptr, 0, ""});
    const char logText[] = "AUTO TEST started.\r\n<b>not markup</b>\r\n";
    logs[2] = ReportLog{logText, sizeof logText - 1, "its first 48 KiB"};
    ReportOut out = {};
    ASSERT_EQ(1, RenderReportHtml(r.data(), 10, logs.data(), Meta(), &out));
    std::string page = Text(&out);

    EXPECT_EQ(0u, page.find("<!DOCTYPE html>"));
    // Self-contained: no script, no link, no fetch of anything.
    EXPECT_EQ(std::string::npos, page.find("<script"));
    EXPECT_EQ(std::string::npos, page.find("<link"));
    EXPECT_EQ(std::string::npos, page.find(" src=\""));
    EXPECT_EQ(std::string::npos, page.find(" href="));
    EXPECT_EQ(std::string::npos, page.find("url("));
    EXPECT_EQ(std::string::npos, page.find("http://www.w3.org/1999"));  // only the SVG namespace
    EXPECT_EQ(std::string::npos, page.find("<img"));
    EXPECT_NE(std::string::npos, page.find("&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_NE(std::string::npos, page.find("&lt;b&gt;not markup&lt;/b&gt;"));
    EXPECT_NE(std::string::npos, page.find("(its first 48 KiB)"));

    EXPECT_EQ("10", FigureAfter(page, "id=\"totals\"", "records"));
    EXPECT_EQ("8", FigureAfter(page, "id=\"totals\"", "serials"));
    EXPECT_EQ("5", FigureAfter(page, "id=\"totals\"", "passed"));  // 4 PASS, 1 CONFIG PASS
    EXPECT_EQ("50.0 %", FigureAfter(page, "id=\"totals\"", "rate"));
    EXPECT_EQ("4", FigureAfter(page, "id=\"totals\"", "PASS"));
    EXPECT_EQ("1", FigureAfter(page, "id=\"totals\"", "RESTORE FAIL"));
    // By lot: L1 holds the odd records (PASS, SUSPECT, CHECK CONFIG, RESTORE FAIL, ERROR).
    EXPECT_EQ("5", FigureAfter(page, "data-key=\"L1\"", "records"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"L1\"", "passed"));
    EXPECT_EQ("20.0 %", FigureAfter(page, "data-key=\"L1\"", "rate"));
    EXPECT_EQ("4", FigureAfter(page, "data-key=\"L2\"", "passed"));
    EXPECT_EQ("3", FigureAfter(page, "data-key=\"ST-A\"", "records"));
    EXPECT_EQ("7", FigureAfter(page, "data-key=\"ST-B\"", "records"));
    // Throughput at 1M: ten adapters from 90000 to 90900; the median is the
    // lower middle, 90400.
    EXPECT_EQ("10", FigureAfter(page, "id=\"throughput-1M\"", "n"));
    EXPECT_EQ("90400", FigureAfter(page, "id=\"throughput-1M\"", "median"));
    EXPECT_EQ("90000", FigureAfter(page, "id=\"throughput-1M\"", "min"));
    EXPECT_EQ("90900", FigureAfter(page, "id=\"throughput-1M\"", "max"));
    EXPECT_EQ(std::string::npos, page.find("id=\"throughput-2M\""));  // no record tested 2M
    EXPECT_NE(std::string::npos, page.find("ideal 97617 B/s"));
    EXPECT_EQ("5500", FigureAfter(page, "id=\"qualification-time\"", "median"));
    EXPECT_EQ("1", FigureAfter(page, "id=\"signals\"", "flagged"));
    EXPECT_EQ("5", FigureAfter(page, "id=\"not-passed\"", "not-passed"));
    EXPECT_EQ(5u, Count(page, "<tr class=\"record\">"));
    EXPECT_NE(std::string::npos, page.find("first mismatch at offset 1000: sent 0x55, received 0xAA"));

    // A half is rounded up, in whole numbers: 1 of 8 is 12.5 %, 1 of 16 is 6.3 %.
    for (int n : {8, 16, 2000}) {
        std::vector<CliRecord> few(static_cast<size_t>(n), Rec("t", "", "", "S", "FAIL", 0, 0));
        strcpy(few[0].verdict, "PASS");
        out = {};
        ASSERT_EQ(1, RenderReportHtml(few.data(), n, nullptr, Meta(), &out));
        EXPECT_EQ(n == 8 ? "12.5 %" : n == 16 ? "6.3 %" : "0.1 %",
                  FigureAfter(Text(&out), "id=\"totals\"", "rate"));
    }

    // No records: still a whole page that says so.
    out = {};
    ASSERT_EQ(1, RenderReportHtml(nullptr, 0, nullptr, Meta(), &out));
    page = Text(&out);
    EXPECT_EQ("0", FigureAfter(page, "id=\"totals\"", "records"));
    EXPECT_EQ("-", FigureAfter(page, "id=\"totals\"", "rate"));
    EXPECT_NE(std::string::npos, page.find("</html>"));
}

// Five records of four adapters, one tested again two hours later on the same
// port under another station name: the page counts four adapters (each by its
// latest record) and one re-test, and the re-test is no clone.
TEST(ReportPage, AnAdapterTestedAgainUnderAnotherStationNameIsOneAdapterAndARetest)
{
    auto rec = [](const char *time, const char *station, uint32_t port, const char *serial,
                  const char *verdict) {
        CliRecord r = Rec(time, "L7", station, serial, verdict, 95000, 275000);
        r.port = port;
        strcpy(r.description, "USB UART");
        strcpy(r.chip, "FT232R");
        strcpy(r.vidPid, "0403:6001");
        return r;
    };
    std::vector<CliRecord> r = {
        rec("2026-12-15T08:00:00Z", "LINE2-A", 0x1011, "VQ000001", "PASS"),
        rec("2026-12-15T08:00:00Z", "LINE2-A", 0x1012, "VQ000002", "FAIL"),
        rec("2026-12-15T08:00:00Z", "LINE2-A", 0x1013, "VQ000003", "PASS"),
        rec("2026-12-15T08:00:00Z", "LINE2-A", 0x1014, "VQ000004", "SUSPECT"),
        // VQ000002 again, reseated: it passes now.
        rec("2026-12-15T10:00:00Z", "BENCH", 0x1012, "VQ000002", "PASS"),
    };
    ASSERT_TRUE(AddIdentitySignals(r.data(), static_cast<int>(r.size()), nullptr, nullptr));
    ReportOut out = {};
    ASSERT_EQ(1, RenderReportHtml(r.data(), static_cast<int>(r.size()), nullptr, Meta(), &out));
    std::string page = Text(&out);

    EXPECT_EQ("4", FigureAfter(page, "id=\"totals\"", "adapters"));
    EXPECT_EQ("3", FigureAfter(page, "id=\"totals\"", "adapters-passed"));  // VQ000002 by its latest
    EXPECT_EQ("75.0 %", FigureAfter(page, "id=\"totals\"", "adapter-rate"));
    EXPECT_EQ("1", FigureAfter(page, "id=\"totals\"", "retests"));
    EXPECT_EQ("5", FigureAfter(page, "id=\"totals\"", "records"));
    EXPECT_EQ("4", FigureAfter(page, "id=\"totals\"", "serials"));
    EXPECT_EQ("3", FigureAfter(page, "id=\"totals\"", "passed"));
    EXPECT_EQ("60.0 %", FigureAfter(page, "id=\"totals\"", "rate"));
    // By station: each adapter is counted where its latest record was made.
    EXPECT_EQ("3", FigureAfter(page, "data-key=\"LINE2-A\"", "adapters"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"LINE2-A\"", "retests"));
    EXPECT_EQ("66.7 %", FigureAfter(page, "data-key=\"LINE2-A\"", "adapter-rate"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"BENCH\"", "adapters"));
    EXPECT_EQ("100.0 %", FigureAfter(page, "data-key=\"BENCH\"", "adapter-rate"));
    EXPECT_EQ("4", FigureAfter(page, "data-key=\"L7\"", "adapters"));
    EXPECT_EQ("1", FigureAfter(page, "data-key=\"L7\"", "retests"));
    // The re-test is the one record with a signal, and no serial is shared.
    EXPECT_EQ("1", FigureAfter(page, "id=\"signals\"", "flagged"));
    EXPECT_EQ(1u, Count(page, "re-test of an adapter tested before"));
    EXPECT_EQ(std::string::npos, page.find("serial shared with")) << "a re-test was taken for a clone";
    size_t row = page.find("re-test of an adapter tested before");
    ASSERT_NE(std::string::npos, row);
    size_t start = page.rfind("<tr>", row);
    EXPECT_NE(std::string::npos, page.substr(start, row - start).find("BENCH"));
}

// Every chart of the page is titled above it: within each figure, its caption
// (the title and its figures) comes before its SVG.
TEST(ReportPage, EachChartsTitleStandsAboveItsChart)
{
    std::vector<CliRecord> r;
    for (int i = 0; i < 6; i++) {
        CliRecord x = Rec(i < 3 ? "2026-12-15T08:00:00Z" : "2026-12-16T08:00:00Z", i % 2 ? "L1" : "L2",
                          "ST-A", ("VQ00000" + std::to_string(i)).c_str(), i == 4 ? "FAIL" : "PASS",
                          95000 + i * 10, 275000 + i * 10);
        x.port = 0x1011u + static_cast<uint32_t>(i);
        x.bauds[1] = {1, 393216, 393216, 0, 0, 186000u + static_cast<uint64_t>(i), 2100};
        x.clockMeasured = 1;
        x.clockErrorPpm = i == 4 ? -30000 : 400 * i;
        r.push_back(x);
    }
    ReportOut out = {};
    ASSERT_EQ(1, RenderReportHtml(r.data(), static_cast<int>(r.size()), nullptr, Meta(), &out));
    std::string page = Text(&out);
    std::vector<std::string> seen;
    size_t charts = 0;
    for (size_t at = page.find("<figure"); at != std::string::npos; at = page.find("<figure", at + 1)) {
        size_t end = page.find("</figure>", at);
        ASSERT_NE(std::string::npos, end);
        std::string figure = page.substr(at, end - at);
        std::string name = figure.substr(0, figure.find('>') + 1);
        seen.push_back(name);
        size_t caption = figure.find("<figcaption>");
        size_t svg = figure.find("<svg");
        EXPECT_NE(std::string::npos, caption) << name << " has no title";
        if (svg == std::string::npos)
            continue;
        charts++;
        EXPECT_LT(caption, svg) << name << ": the title comes after its chart";
    }
    // Every kind of chart was drawn: verdicts per lot and per day, three bauds'
    // throughput, the clock of two lots and the time per qualification.
    EXPECT_EQ(8u, charts);
    for (const char *kind : {"verdicts-by-lot", "verdicts-by-day", "throughput-1M", "throughput-2M",
                             "throughput-3M", "clock:L1", "clock:L2", "qualification-time"}) {
        bool found = false;
        for (const std::string &name : seen)
            found = found || name.find(kind) != std::string::npos;
        EXPECT_TRUE(found) << kind;
    }
}

TEST(ReportCharts, RoundTicksAreOneTwoOrFiveTimesAPowerOfTen)
{
    struct Case {
        double range;
        int maxTicks;
        double step;
    } cases[] = {
        {6, 6, 1},     {10, 6, 2},     {25, 6, 5},       {100, 6, 20},  {11500, 6, 2000},
        {0.7, 6, 0.2}, {279527 * 0.12, 6, 10000}, {1, 1, 1}, {3, 1, 5},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(c.step, RoundTickStep(c.range, c.maxTicks)) << c.range;
    EXPECT_EQ(1, RoundTickStep(0, 6));
}
