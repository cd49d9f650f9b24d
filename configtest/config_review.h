// The configuration review: settings in the adapter's configuration that make it
// fail in use while its loopback passes. Judged from the configuration record the
// probe has already read, so it adds no driver call. Pure: no window or driver
// call, texts only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/d2xx_abi.h"
#include "configtest/config_test.h"

// The eight modem and data lines in the order of the record's Invert fields.
enum ConfigLine : uint32_t {
    CONFIG_LINE_TXD,
    CONFIG_LINE_RXD,
    CONFIG_LINE_RTS,
    CONFIG_LINE_CTS,
    CONFIG_LINE_DTR,
    CONFIG_LINE_DSR,
    CONFIG_LINE_DCD,
    CONFIG_LINE_RI,
    CONFIG_LINE_COUNT
};

// What the review found, one bit each.
enum : uint32_t {
    // TXD and RXD both inverted: the loopback inverts twice and passes, a real
    // device on the other end sees every bit the wrong way round.
    CONFIG_FINDING_DATA_LINES_INVERTED = 1u << 0,
    // Any other line inverted (TXD or RXD alone among them).
    CONFIG_FINDING_LINE_INVERTED = 1u << 1,
    // The serial number is not used: Windows gives the adapter a new COM port on
    // every USB port it is plugged into.
    CONFIG_FINDING_SERIAL_DISABLED = 1u << 2,
    // The VID/PID stored differs from the one the driver listed: after the next
    // plug-in the adapter comes back as another device.
    CONFIG_FINDING_ID_DIFFERS = 1u << 3,
};
enum : int { CONFIG_FINDING_KINDS = 4 };

struct ConfigReview {
    int reviewed;           // 1 once a configuration read was reviewed
    uint32_t invertedLines;  // bit (1 << ConfigLine) per inverted line
    int serialDisabled;
    uint32_t configId;  // VID in the high 16 bits, PID in the low 16 bits
    uint32_t listedId;  // as the driver listed the adapter; 0: not known
};

// The review of one configuration record against the listed VID/PID (0: not
// known, nothing compared).
ConfigReview ReviewConfiguration(const FT_PROGRAM_DATA &data, uint32_t listedId);
// The findings of a review (CONFIG_FINDING_* bits); 0 when not reviewed.
uint32_t ConfigFindings(const ConfigReview &review);
// Whether the findings overrule a passing verdict (both data lines inverted):
// the verdict becomes CHECK CONFIG; a failing verdict stays as it is.
int ConfigFindingsOverrulePass(uint32_t findings);

// The review travels between threads in one 64-bit value (the listed VID/PID is
// the front end's own and not part of it).
uint64_t PackConfigReview(const ConfigReview &review);
ConfigReview UnpackConfigReview(uint64_t packed, uint32_t listedId);

// The log line of the k-th finding present (k from 0), "CONFIG CHECK: ...", and
// its signal (UTF-8, for records). Returns 0 when there is no k-th finding. Each
// output is cut at its cap - 1, always terminated; either may be null.
int FormatConfigFinding(const ConfigReview &review, int k, wchar_t *line, size_t lineCap,
                        char *signal, size_t signalCap);

// The result lines when the findings turned a pass into CHECK CONFIG.
extern const wchar_t kAutoCheckConfigLine[];
extern const wchar_t kConfigCheckConfigLine[];

// What the end of a stand-alone configuration run shows, the review included: a
// writable configuration with both data lines inverted is CHECK CONFIG.
ConfigResultTexts ReviewedConfigResult(uint32_t verdict, uint32_t findings);
