// The report's charts as inline SVG, drawn from plain figures: no script, no
// font or file from outside, every label escaped. Pure: text only.
#pragma once

#include "console/cli_report_data.h"
#include "console/cli_report_out.h"

// One stacked bar per group (a lot, a day, ...), one segment per verdict, the
// group's total at the end of its bar, a legend of the verdicts present. A
// group with an empty key is labelled emptyKeyName.
void SvgVerdictBars(ReportOut *out, const char *label, const char *emptyKeyName,
                    const ReportGroup *groups, int count);

// A histogram of h; values are divided by divisor for the axis labels, which
// carry unit. marker > 0 draws a dashed line there, labelled markerLabel.
void SvgHistogram(ReportOut *out, const char *label, const ReportHistogram &h, double divisor,
                  const char *unit, double marker, const char *markerLabel);
