// The batch report page. Every figure is counted here from the records given;
// every text that came from a record or a log is escaped.
#include "report/html.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/eeprom_words.h"
#include "records/verdict.h"
#include "report/charts_section.h"
#include "report/data.h"
#include "report/signals.h"

static const char kStyle[] =
    "body{font-family:sans-serif;font-size:14px;color:#222;margin:24px;max-width:1100px}"
    "h1{font-size:24px;margin:0 0 4px}h2{font-size:19px;margin:28px 0 8px;"
    "border-bottom:1px solid #bbb}h3{font-size:15px;margin:16px 0 6px}"
    "p.meta{color:#555;margin:0 0 12px}"
    "table{border-collapse:collapse;margin:4px 0 12px}"
    "th,td{border:1px solid #ccc;padding:3px 7px;text-align:left;vertical-align:top}"
    "th{background:#f0f0f0}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "figure{margin:8px 0 18px}figcaption{color:#444;margin-bottom:4px}"
    "svg{max-width:100%;height:auto}"
    "pre.log{white-space:pre-wrap;word-break:break-all;font-size:11px;background:#f7f7f7;"
    "margin:0;padding:4px}"
    "tr.logrow td{border-top:none}.verdict{font-weight:bold}.none{color:#777}"
    "@media print{body{margin:0;font-size:11px;max-width:none}h2{break-after:avoid}"
    "figure,tr{break-inside:avoid}pre.log{font-size:9px}a{color:inherit}}"
    "@page{margin:14mm}";

// A count out of a total as a percentage with one decimal ("-" of nothing), in
// whole numbers so that a half is always rounded up: 39 of 48 is 81.3 %.
static void OutRate(ReportOut *out, uint64_t part, uint64_t whole)
{
    if (whole == 0) {
        OutRaw(out, "-");
        return;
    }
    uint64_t tenths = (part * 2000 + whole) / (2 * whole);
    OutU64(out, tenths / 10);
    OutRaw(out, ".");
    OutU64(out, tenths % 10);
    OutRaw(out, " %");
}

static void OutPort(ReportOut *out, uint32_t port)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", port);
    OutRaw(out, text);
}

static void Cell(ReportOut *out, const char *text)
{
    OutRaw(out, "<td>");
    OutEscaped(out, text);
    OutRaw(out, "</td>");
}

static void NumberCell(ReportOut *out, uint64_t value, const char *figure)
{
    OutRaw(out, "<td class=\"n\"");
    if (figure) {
        OutRaw(out, " data-figure=\"");
        OutEscaped(out, figure);
        OutRaw(out, "\"");
    }
    OutRaw(out, ">");
    OutU64(out, value);
    OutRaw(out, "</td>");
}

static void OutSignals(ReportOut *out, const CliRecord &r)
{
    char joined[CLI_SIGNAL_MAX * (CLI_SIGNAL_BYTES + 2)];
    JoinCliSignals(r, joined, sizeof joined);
    OutEscaped(out, joined);
}

static uint64_t PassCount(const ReportGroup &g)
{
    return g.counts[CLI_VERDICT_PASS] + g.counts[CLI_VERDICT_CONFIG_PASS];
}

// Adapters (their latest record), passed adapters, their rate, re-tests, then
// the records, passes, rate and one column per verdict present anywhere.
// latest[i] is non-zero for each adapter's latest record.
static void GroupTable(ReportOut *out, const char *id, const char *heading, const char *emptyName,
                       const ReportGroup *groups, int count, const uint64_t *present,
                       const CliRecord *records, int recordCount, const unsigned char *latest,
                       ReportKey key)
{
    OutRaw(out, "<table id=\"");
    OutRaw(out, id);
    OutRaw(out, "\"><tr><th>");
    OutRaw(out, heading);
    OutRaw(out, "</th><th>Adapters</th><th>Passed</th><th>Pass rate per adapter</th>"
                "<th>Re-tests</th><th>Records</th><th>Records passed</th><th>Pass rate per record</th>");
    for (int v = 0; v < REPORT_VERDICT_KINDS; v++) {
        if (present[v]) {
            OutRaw(out, "<th>");
            OutRaw(out, ReportVerdictName(v));
            OutRaw(out, "</th>");
        }
    }
    OutRaw(out, "</tr>");
    for (int g = 0; g < count; g++) {
        uint64_t adapters = 0, adaptersPassed = 0;
        for (int i = 0; i < recordCount; i++) {
            if (!latest[i])
                continue;
            char k[REPORT_GROUP_KEY_BYTES];
            ReportGroupKey(records[i], key, k, sizeof k);
            if (strcmp(k, groups[g].key) != 0)
                continue;
            adapters++;
            adaptersPassed += ReportVerdictPasses(records[i].verdict) != 0;
        }
        OutRaw(out, "<tr data-key=\"");
        OutEscaped(out, groups[g].key);
        OutRaw(out, "\">");
        if (groups[g].key[0])
            Cell(out, groups[g].key);
        else
            OutRaw(out, "<td class=\"none\">"), OutRaw(out, emptyName), OutRaw(out, "</td>");
        NumberCell(out, adapters, "adapters");
        NumberCell(out, adaptersPassed, "adapters-passed");
        OutRaw(out, "<td class=\"n\" data-figure=\"adapter-rate\">");
        OutRate(out, adaptersPassed, adapters);
        OutRaw(out, "</td>");
        NumberCell(out, groups[g].total - adapters, "retests");
        NumberCell(out, groups[g].total, "records");
        NumberCell(out, PassCount(groups[g]), "passed");
        OutRaw(out, "<td class=\"n\" data-figure=\"rate\">");
        OutRate(out, PassCount(groups[g]), groups[g].total);
        OutRaw(out, "</td>");
        for (int v = 0; v < REPORT_VERDICT_KINDS; v++) {
            if (present[v])
                NumberCell(out, groups[g].counts[v], ReportVerdictName(v));
        }
        OutRaw(out, "</tr>");
    }
    OutRaw(out, "</table>");
}

static int Summary(const CliRecord *records, int count, ReportOut *out)
{
    uint64_t byVerdict[REPORT_VERDICT_KINDS] = {};
    uint64_t passed = 0;
    for (int i = 0; i < count; i++) {
        byVerdict[ReportVerdictIndex(records[i].verdict)]++;
        passed += ReportVerdictPasses(records[i].verdict) != 0;
    }
    // Distinct serials: the signals pass already grouped them; count here by a
    // sorted copy of the serial pointers.
    uint64_t serials = 0;
    const char **sorted = static_cast<const char **>(malloc(ReportSlots(count) * sizeof(char *)));
    if (!sorted)
        return 0;
    for (int i = 0; i < count; i++)
        sorted[i] = records[i].serial;
    qsort(sorted, static_cast<size_t>(count), sizeof *sorted, [](const void *a, const void *b) {
        return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
    });
    for (int i = 0; i < count; i++)
        serials += i == 0 || strcmp(sorted[i], sorted[i - 1]) != 0;
    free(sorted);

    // Adapters: each counted once, by its latest record; the records before it
    // are re-tests.
    int *adapterOf = static_cast<int *>(malloc(ReportSlots(count) * 2 * sizeof(int)));
    unsigned char *latest = static_cast<unsigned char *>(calloc(ReportSlots(count), 1));
    if (!adapterOf || !latest) {
        free(adapterOf);
        free(latest);
        return 0;
    }
    int *order = adapterOf + ReportSlots(count);
    int adapters = IdentifyAdapters(records, count, adapterOf, order);
    uint64_t adaptersPassed = 0;
    for (int i = 0; i < count; i++) {
        // order holds each adapter's records oldest first: its last is its latest.
        int r = order[i];
        if (i + 1 == count || adapterOf[order[i + 1]] != adapterOf[r]) {
            latest[r] = 1;
            adaptersPassed += ReportVerdictPasses(records[r].verdict) != 0;
        }
    }
    OutRaw(out, "<section id=\"summary\"><h2>Summary</h2><table id=\"totals\">");
    OutRaw(out, "<tr><th>Adapters (each by its latest record)</th>");
    NumberCell(out, static_cast<uint64_t>(adapters), "adapters");
    OutRaw(out, "</tr><tr><th>Adapters passed (latest PASS or CONFIG PASS)</th>");
    NumberCell(out, adaptersPassed, "adapters-passed");
    OutRaw(out, "</tr><tr><th>Pass rate per adapter</th>"
                "<td class=\"n\" data-figure=\"adapter-rate\">");
    OutRate(out, adaptersPassed, static_cast<uint64_t>(adapters));
    OutRaw(out, "</td></tr><tr><th>Re-tests (records of an adapter before its latest)</th>");
    NumberCell(out, static_cast<uint64_t>(count - adapters), "retests");
    OutRaw(out, "</tr><tr><th>Records</th>");
    NumberCell(out, static_cast<uint64_t>(count), "records");
    OutRaw(out, "</tr><tr><th>Distinct serials</th>");
    NumberCell(out, serials, "serials");
    OutRaw(out, "</tr><tr><th>Records passed (PASS or CONFIG PASS)</th>");
    NumberCell(out, passed, "passed");
    OutRaw(out, "</tr><tr><th>Pass rate per record</th><td class=\"n\" data-figure=\"rate\">");
    OutRate(out, passed, static_cast<uint64_t>(count));
    OutRaw(out, "</td></tr>");
    for (int v = 0; v < REPORT_VERDICT_KINDS; v++) {
        if (!byVerdict[v])
            continue;
        OutRaw(out, "<tr><th class=\"verdict\" style=\"color:");
        OutRaw(out, kReportVerdictColours[v]);
        OutRaw(out, "\">");
        OutRaw(out, ReportVerdictName(v));
        OutRaw(out, "</th>");
        NumberCell(out, byVerdict[v], ReportVerdictName(v));
        OutRaw(out, "</tr>");
    }
    OutRaw(out, "</table>");

    ReportGroup *lots = nullptr, *stations = nullptr;
    int lotCount = GroupRecords(records, count, REPORT_BY_LOT, &lots);
    int stationCount = GroupRecords(records, count, REPORT_BY_STATION, &stations);
    int ok = lotCount >= 0 && stationCount >= 0;
    if (ok) {
        OutRaw(out, "<h3>By lot</h3>");
        GroupTable(out, "by-lot", "Lot", "(no lot)", lots, lotCount, byVerdict, records, count,
                   latest, REPORT_BY_LOT);
        OutRaw(out, "<h3>By station</h3>");
        GroupTable(out, "by-station", "Station", "(no station)", stations, stationCount, byVerdict,
                   records, count, latest, REPORT_BY_STATION);
    }
    free(lots);
    free(stations);
    free(adapterOf);
    free(latest);
    OutRaw(out, "</section>");
    return ok;
}

// How the adapters' EEPROMs stored the word probe's words: a count of each
// outcome seen, with what it means.
static void EepromWordsSection(const CliRecord *records, int count, ReportOut *out)
{
    uint64_t counts[REPORT_WORDS_KINDS];
    CountEepromWords(records, count, counts);
    OutRaw(out, "<section id=\"eeprom-words\"><h2>How the EEPROMs store a word</h2>"
                "<p>A genuine FT232R holds a word written at an even address until the odd word of "
                "its pair is written; the common clones store every word at once, or nothing. "
                "AT ONCE, IGNORED and IRREGULAR make the configuration FIXED / SUSPECT.</p>"
                "<table id=\"eeprom-words-counts\"><tr><th>EEPROM words</th><th>Records</th>"
                "<th>What it means</th></tr>");
    for (uint32_t k = EEPROM_WORDS_NOT_PROBED; k < REPORT_WORDS_KINDS; k++) {
        if (!counts[k])
            continue;
        OutRaw(out, "<tr><th>");
        OutRaw(out, EepromWordsText(k));
        OutRaw(out, "</th>");
        NumberCell(out, counts[k], EepromWordsText(k));
        OutRaw(out, "<td>");
        OutRaw(out, EepromWordsMeaning(k));
        OutRaw(out, "</td></tr>");
    }
    if (counts[EEPROM_WORDS_NONE]) {
        OutRaw(out, "<tr><th>(none)</th>");
        NumberCell(out, counts[EEPROM_WORDS_NONE], "none");
        OutRaw(out, "<td>not probed: a speed-only test, a probe that stopped before the words, or a "
                    "record from before the word probe</td></tr>");
    }
    OutRaw(out, "</table></section>");
}

static void RecordCells(ReportOut *out, const CliRecord &r)
{
    Cell(out, r.time);
    Cell(out, r.lot);
    Cell(out, r.station);
    OutRaw(out, "<td>");
    OutPort(out, r.port);
    OutRaw(out, "</td>");
    Cell(out, r.serial);
}

static void Signals(const CliRecord *records, int count, ReportOut *out)
{
    OutRaw(out, "<section id=\"signals\"><h2>Identity signals</h2>"
                "<p>A serial on two adapters in these records (at two places at once, or beside "
                "another description, chip or USB ids: what only a clone can be), a serial on the "
                "list of serials known to be shared by counterfeit adapters, an empty serial, "
                "configuration settings that fail in use, and re-tests (a later record of an "
                "adapter tested before, wherever the station called itself).</p>");
    uint64_t flagged = 0;
    for (int i = 0; i < count; i++)
        flagged += records[i].signalCount > 0;
    OutRaw(out, "<p>Records with a signal: <span data-figure=\"flagged\">");
    OutU64(out, flagged);
    OutRaw(out, "</span>.</p>");
    if (flagged) {
        OutRaw(out, "<table id=\"signal-table\"><tr><th>Time</th><th>Lot</th><th>Station</th>"
                    "<th>Port</th><th>Serial</th><th>Verdict</th><th>Signals</th></tr>");
        for (int i = 0; i < count; i++) {
            if (!records[i].signalCount)
                continue;
            OutRaw(out, "<tr>");
            RecordCells(out, records[i]);
            Cell(out, records[i].verdict);
            OutRaw(out, "<td>");
            OutSignals(out, records[i]);
            OutRaw(out, "</td></tr>");
        }
        OutRaw(out, "</table>");
    }
    OutRaw(out, "</section>");
}

static void NotPassed(const CliRecord *records, int count, const ReportLog *logs, ReportOut *out)
{
    uint64_t failed = 0;
    for (int i = 0; i < count; i++)
        failed += !ReportVerdictPasses(records[i].verdict);
    OutRaw(out, "<section id=\"not-passed\"><h2>Adapters that did not pass</h2><p>"
                "<span data-figure=\"not-passed\">");
    OutU64(out, failed);
    OutRaw(out, "</span> records with a verdict other than PASS or CONFIG PASS.</p>");
    if (!failed) {
        OutRaw(out, "</section>");
        return;
    }
    OutRaw(out, "<table id=\"not-passed-table\"><tr><th>Time</th><th>Lot</th><th>Station</th>"
                "<th>Port</th><th>Serial</th><th>Description</th><th>Test</th><th>Verdict</th>"
                "<th>Config</th><th>EEPROM words</th><th>Status</th><th>Detail</th><th>Signals</th></tr>");
    for (int i = 0; i < count; i++) {
        const CliRecord &r = records[i];
        if (ReportVerdictPasses(r.verdict))
            continue;
        OutRaw(out, "<tr class=\"record\">");
        RecordCells(out, r);
        Cell(out, r.description);
        Cell(out, r.test);
        OutRaw(out, "<td class=\"verdict\" style=\"color:");
        OutRaw(out, kReportVerdictColours[ReportVerdictIndex(r.verdict)]);
        OutRaw(out, "\">");
        OutEscaped(out, r.verdict);
        OutRaw(out, "</td>");
        Cell(out, r.config);
        Cell(out, r.eepromWords);
        NumberCell(out, r.status, nullptr);
        Cell(out, r.detail);
        OutRaw(out, "<td>");
        OutSignals(out, r);
        OutRaw(out, "</td></tr><tr class=\"logrow\"><td colspan=\"12\">");
        OutRaw(out, "<b>Log</b> ");
        if (r.log[0]) {
            OutRaw(out, "<code>");
            OutEscaped(out, r.log);
            OutRaw(out, "</code>");
        } else {
            OutRaw(out, "<span class=\"none\">(no log kept)</span>");
        }
        const ReportLog *log = logs ? &logs[i] : nullptr;
        if (log && log->note && log->note[0]) {
            OutRaw(out, " <span class=\"none\">(");
            OutRaw(out, log->note);
            OutRaw(out, ")</span>");
        }
        if (log && log->text) {
            OutRaw(out, "<pre class=\"log\">");
            OutEscapedN(out, log->text, log->length);
            OutRaw(out, "</pre>");
        }
        OutRaw(out, "</td></tr>");
    }
    OutRaw(out, "</table></section>");
}

int RenderReportHtml(const CliRecord *records, int count, const ReportLog *logs,
                     const ReportMeta &meta, ReportOut *out)
{
    OutRaw(out, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<title>Velquor batch report</title><style>");
    OutRaw(out, kStyle);
    OutRaw(out, "</style></head><body><h1>Velquor batch report</h1><p class=\"meta\">Written ");
    OutEscaped(out, meta.generated);
    OutRaw(out, " by velquor-cli ");
    OutEscaped(out, meta.toolVersion);
    OutRaw(out, " from <span data-figure=\"records\">");
    OutU64(out, static_cast<uint64_t>(count));
    OutRaw(out, "</span> records");
    if (meta.lot && meta.lot[0]) {
        OutRaw(out, " of lot <b>");
        OutEscaped(out, meta.lot);
        OutRaw(out, "</b>");
    }
    if (meta.since && meta.since[0]) {
        OutRaw(out, " since <b>");
        OutEscaped(out, meta.since);
        OutRaw(out, "</b>");
    }
    OutRaw(out, " in: ");
    for (int i = 0; i < meta.sourceCount; i++) {
        if (i)
            OutRaw(out, ", ");
        OutRaw(out, "<code>");
        OutEscaped(out, meta.sources[i]);
        OutRaw(out, "</code>");
    }
    OutRaw(out, ".");
    if (meta.unreadLines) {
        OutRaw(out, " <b><span data-figure=\"unread\">");
        OutU64(out, meta.unreadLines);
        OutRaw(out, "</span> lines were not records and are not counted.</b>");
    }
    OutRaw(out, "</p>");
    int ok = Summary(records, count, out);
    if (ok)
        EepromWordsSection(records, count, out);
    ok = ok && RenderReportCharts(records, count, out);
    if (ok) {
        Signals(records, count, out);
        NotPassed(records, count, logs, out);
    }
    OutRaw(out, "</body></html>\n");
    return ok && !out->failed;
}
