// The report page's charts section (report/charts_section.h). Every figure is
// counted here from the records given.
#include "report/charts_section.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/chart.h"
#include "report/data.h"

// A chart's figures as its caption shows them, each marked with its
// data-figure name for the page's readers (the browser test among them).
struct FigureSpread {
    uint64_t n;
    char median[24], min[24], max[24];
};

static FigureSpread HistogramSpread(const ReportHistogram &h)
{
    FigureSpread s = {h.n, {}, {}, {}};
    snprintf(s.median, sizeof s.median, "%llu", static_cast<unsigned long long>(h.median));
    snprintf(s.min, sizeof s.min, "%llu", static_cast<unsigned long long>(h.min));
    snprintf(s.max, sizeof s.max, "%llu", static_cast<unsigned long long>(h.max));
    return s;
}

static FigureSpread ClockSpread(const ReportClockSpread &c)
{
    FigureSpread s = {c.n, {}, {}, {}};
    snprintf(s.median, sizeof s.median, "%lld", static_cast<long long>(c.median));
    snprintf(s.min, sizeof s.min, "%lld", static_cast<long long>(c.min));
    snprintf(s.max, sizeof s.max, "%lld", static_cast<long long>(c.max));
    return s;
}

static void OutFigure(ReportOut *out, const char *name, const char *digits)
{
    OutRaw(out, "<span data-figure=\"");
    OutRaw(out, name);
    OutRaw(out, "\">");
    OutRaw(out, digits);
    OutRaw(out, "</span>");
}

// "N <counted>; median M <unit>"
static void OutCountAndMedian(ReportOut *out, const FigureSpread &s, const char *counted,
                              const char *unit)
{
    char n[24];
    snprintf(n, sizeof n, "%llu", static_cast<unsigned long long>(s.n));
    OutFigure(out, "n", n);
    OutRaw(out, " ");
    OutRaw(out, counted);
    OutRaw(out, "; median ");
    OutFigure(out, "median", s.median);
    OutRaw(out, " ");
    OutRaw(out, unit);
}

// "<low> A <unit>, <high> B <unit>"
static void OutLowAndHigh(ReportOut *out, const FigureSpread &s, const char *low, const char *high,
                          const char *unit)
{
    OutRaw(out, low);
    OutRaw(out, " ");
    OutFigure(out, "min", s.min);
    OutRaw(out, " ");
    OutRaw(out, unit);
    OutRaw(out, ", ");
    OutRaw(out, high);
    OutRaw(out, " ");
    OutFigure(out, "max", s.max);
    OutRaw(out, " ");
    OutRaw(out, unit);
}

static int ThroughputFigure(const CliRecord *records, int count, int slot, ReportOut *out)
{
    static const uint32_t kBauds[CLI_BAUD_COUNT] = {1000000, 2000000, 3000000};
    static const char *const kNames[CLI_BAUD_COUNT] = {"1M", "2M", "3M"};
    uint64_t *values = static_cast<uint64_t *>(malloc(ReportSlots(count) * sizeof(uint64_t)));
    if (!values)
        return 0;
    size_t n = 0;
    for (int i = 0; i < count; i++) {
        if (records[i].bauds[slot].tested)
            values[n++] = records[i].bauds[slot].throughput;
    }
    if (n == 0) {
        free(values);
        return 1;
    }
    double ideal = StopAndWaitIdeal(kBauds[slot]);
    ReportHistogram h;
    // From below the slowest adapter (or the ideal) to above the fastest (or the
    // ideal): the spread around the ideal is what the chart is for.
    BuildHistogram(values, n, ideal * 0.9, ideal * 1.02, &h);
    free(values);
    char label[64], marker[48];
    snprintf(label, sizeof label, "Throughput at %s", kNames[slot]);
    snprintf(marker, sizeof marker, "ideal %.0f B/s", ideal);
    char axis[64];
    snprintf(axis, sizeof axis, "throughput at %s (B/s)", kNames[slot]);
    // The title and its figures above the chart.
    OutRaw(out, "<figure id=\"throughput-");
    OutRaw(out, kNames[slot]);
    OutRaw(out, "\"><figcaption><b>");
    OutRaw(out, label);
    OutRaw(out, "</b>: ");
    FigureSpread spread = HistogramSpread(h);
    OutCountAndMedian(out, spread, "records", "B/s");
    OutRaw(out, " (");
    OutFixed(out, 100.0 * static_cast<double>(h.median) / ideal, 1);
    OutRaw(out, " % of the 4096-byte stop-and-wait ideal, ");
    OutFixed(out, ideal, 0);
    OutRaw(out, " B/s); ");
    OutLowAndHigh(out, spread, "lowest", "highest", "B/s");
    OutRaw(out, ".</figcaption>");
    SvgHistogram(out, label, h, 1, axis, "records", ideal, marker);
    OutRaw(out, "</figure>");
    return 1;
}

static int TimeFigure(const CliRecord *records, int count, ReportOut *out)
{
    uint64_t *values = static_cast<uint64_t *>(malloc(ReportSlots(count) * sizeof(uint64_t)));
    if (!values)
        return 0;
    size_t n = 0;
    for (int i = 0; i < count; i++) {
        uint64_t ms = QualificationMs(records[i]);
        if (ms)
            values[n++] = ms;
    }
    ReportHistogram h;
    BuildHistogram(values, n, n ? static_cast<double>(UINT64_MAX) : 0, 1000, &h);
    free(values);
    OutRaw(out, "<figure id=\"qualification-time\"><figcaption><b>Time per qualification</b> "
                "(the speed test's time, all bauds of a record together): ");
    FigureSpread spread = HistogramSpread(h);
    OutCountAndMedian(out, spread, "records", "ms");
    OutRaw(out, ", ");
    OutLowAndHigh(out, spread, "shortest", "longest", "ms");
    OutRaw(out, ".</figcaption>");
    SvgHistogram(out, "Time per qualification", h, 1000, "time per qualification (s)", "records",
                 0, "");
    OutRaw(out, "</figure>");
    return 1;
}

// The bit clock errors of each lot that measured any (AUTO runs), beside the
// throughput charts: a clone lot built with another oscillator shows as a
// shifted or widened hump.
static int ClockFigures(const CliRecord *records, int count, ReportOut *out)
{
    ReportGroup *lots = nullptr;
    int lotCount = GroupRecords(records, count, REPORT_BY_LOT, &lots);
    if (lotCount < 0)
        return 0;
    int32_t *values = static_cast<int32_t *>(malloc(ReportSlots(count) * sizeof(int32_t)));
    if (!values) {
        free(lots);
        return 0;
    }
    for (int g = 0; g < lotCount; g++) {
        size_t n = 0;
        char key[REPORT_GROUP_KEY_BYTES];
        for (int i = 0; i < count; i++) {
            ReportGroupKey(records[i], REPORT_BY_LOT, key, sizeof key);
            if (records[i].clockMeasured && strcmp(key, lots[g].key) == 0)
                values[n++] = records[i].clockErrorPpm;
        }
        if (n == 0)
            continue;
        ReportHistogram h;
        ReportClockSpread spread;
        BuildClockHistogram(values, n, &h, &spread);
        const char *lot = lots[g].key[0] ? lots[g].key : "(no lot)";
        char label[160];
        snprintf(label, sizeof label, "Bit clock error, lot %s", lot);
        OutRaw(out, "<figure class=\"clock\" data-key=\"clock:");
        OutEscaped(out, lots[g].key);
        // The title and its figures above the chart, as for every chart.
        OutRaw(out, "\"><figcaption><b>Bit clock error, lot ");
        OutEscaped(out, lot);
        OutRaw(out, "</b>: ");
        FigureSpread figures = ClockSpread(spread);
        OutCountAndMedian(out, figures, "adapters measured", "ppm");
        OutRaw(out, ", ");
        OutLowAndHigh(out, figures, "lowest", "highest", "ppm");
        OutRaw(out, "; beyond the 1 % limit: ");
        char beyond[24];
        snprintf(beyond, sizeof beyond, "%llu", static_cast<unsigned long long>(spread.beyondLimit));
        OutFigure(out, "beyond", beyond);
        OutRaw(out, ".</figcaption>");
        SvgHistogram(out, label, h, 10000, "bit clock error (%, slow below 0)", "records", 10000,
                     "limit +-1 %");
        OutRaw(out, "</figure>");
    }
    free(values);
    free(lots);
    return 1;
}

// The verdict bars, one chart a grouping.
struct VerdictChart {
    ReportKey by;
    const char *id;
    const char *title;
    const char *counted;
    const char *none;  // the bar of the records without a key
};
static const VerdictChart kVerdictCharts[] = {
    {REPORT_BY_LOT, "verdicts-by-lot", "Verdicts per lot", "(records)", "(no lot)"},
    {REPORT_BY_DAY, "verdicts-by-day", "Verdicts per day", "(records, UTC)", "(no time)"},
};

int RenderReportCharts(const CliRecord *records, int count, ReportOut *out)
{
    OutRaw(out, "<section id=\"charts\"><h2>Charts</h2>");
    for (const VerdictChart &chart : kVerdictCharts) {
        ReportGroup *groups = nullptr;
        int n = GroupRecords(records, count, chart.by, &groups);
        if (n < 0)
            return 0;
        OutRaw(out, "<figure id=\"");
        OutRaw(out, chart.id);
        OutRaw(out, "\"><figcaption><b>");
        OutRaw(out, chart.title);
        OutRaw(out, "</b> ");
        OutRaw(out, chart.counted);
        OutRaw(out, "</figcaption>");
        SvgVerdictBars(out, chart.title, chart.none, groups, n);
        OutRaw(out, "</figure>");
        free(groups);
    }
    for (int slot = 0; slot < CLI_BAUD_COUNT; slot++) {
        if (!ThroughputFigure(records, count, slot, out))
            return 0;
    }
    if (!ClockFigures(records, count, out))
        return 0;
    if (!TimeFigure(records, count, out))
        return 0;
    OutRaw(out, "</section>");
    return 1;
}
