// The configuration review's rules and texts.
#include "configtest/config_review.h"

#include <cstdio>
#include <cstring>


// Indexed by ConfigLine in LineList, so the order must follow that enum.
static const char *const kLineNames[CONFIG_LINE_COUNT] = {"TXD", "RXD", "RTS", "CTS",
                                                           "DTR", "DSR", "DCD", "RI"};

const wchar_t kAutoCheckConfigLine[] =
    L"AUTO RESULT: CHECK CONFIG - loopback passed, but TXD and RXD are both inverted (see CONFIG "
    L"CHECK).";
const wchar_t kConfigCheckConfigLine[] =
    L"CONFIG RESULT: CHECK CONFIG - configuration writable, but TXD and RXD are both inverted (see "
    L"CONFIG CHECK).";

static const uint32_t kDataLines = (1u << CONFIG_LINE_TXD) | (1u << CONFIG_LINE_RXD);

ConfigReview ReviewConfiguration(const FT_PROGRAM_DATA &d, uint32_t listedId)
{
    ConfigReview r = {};
    r.reviewed = 1;
    // Same order as ConfigLine, because the index becomes the bit number in invertedLines. Any
    // non-zero value counts as inverted.
    const UCHAR inverts[CONFIG_LINE_COUNT] = {d.InvertTXD, d.InvertRXD, d.InvertRTS, d.InvertCTS,
                                              d.InvertDTR, d.InvertDSR, d.InvertDCD, d.InvertRI};
    for (uint32_t line = 0; line < CONFIG_LINE_COUNT; line++) {
        if (inverts[line])
            r.invertedLines |= 1u << line;
    }
    // The chip is an FT232R (the probe reads no other): its own serial flag.
    r.serialDisabled = d.SerNumEnableR == 0;
    // VID 0x0403 and PID 0x6001 become 0x04036001. listedId must be packed the same way, since
    // ConfigFindings compares the two directly.
    r.configId = (static_cast<uint32_t>(d.VendorId) << 16) | d.ProductId;
    r.listedId = listedId;
    return r;
}

uint32_t ConfigFindings(const ConfigReview &r)
{
    if (!r.reviewed)
        return 0;
    uint32_t findings = 0;
    // The data lines leave others only when both are inverted. A mask of 0x07 gives the data-line
    // finding and, for the remaining RTS bit, the line finding too; 0x01, TXD alone, gives only
    // the line finding.
    uint32_t others = r.invertedLines;
    if ((r.invertedLines & kDataLines) == kDataLines) {
        findings |= CONFIG_FINDING_DATA_LINES_INVERTED;
        others &= ~kDataLines;
    }
    if (others)
        findings |= CONFIG_FINDING_LINE_INVERTED;
    if (r.serialDisabled)
        findings |= CONFIG_FINDING_SERIAL_DISABLED;
    if (r.listedId != 0 && r.configId != r.listedId)
        findings |= CONFIG_FINDING_ID_DIFFERS;
    return findings;
}

int ConfigFindingsOverrulePass(uint32_t findings)
{
    return (findings & CONFIG_FINDING_DATA_LINES_INVERTED) != 0;
}

// Bits 0 to 7 hold the inverted lines, bit 8 the disabled serial, bit 9 the reviewed flag and bits
// 32 to 63 configId. A reviewed record with TXD and RXD inverted and ID 0x04036001 packs to
// 0x0403600100000203. UnpackConfigReview must use the same layout.
uint64_t PackConfigReview(const ConfigReview &r)
{
    uint64_t packed = r.invertedLines & 0xFFu;
    if (r.serialDisabled)
        packed |= 1u << 8;
    if (r.reviewed)
        packed |= 1u << 9;
    packed |= static_cast<uint64_t>(r.configId) << 32;
    return packed;
}

// A packed value of 0 has the reviewed bit clear, so it unpacks to a review without findings. The
// caller supplies listedId again because the packed value does not carry it.
ConfigReview UnpackConfigReview(uint64_t packed, uint32_t listedId)
{
    ConfigReview r = {};
    r.reviewed = static_cast<int>((packed >> 9) & 1u);
    r.invertedLines = static_cast<uint32_t>(packed & 0xFFu);
    r.serialDisabled = static_cast<int>((packed >> 8) & 1u);
    r.configId = static_cast<uint32_t>(packed >> 32);
    r.listedId = listedId;
    return r;
}

// "RTS, DTR" for the lines in mask.
static void LineList(uint32_t mask, char *buf, size_t cap)
{
    buf[0] = '\0';
    for (uint32_t line = 0; line < CONFIG_LINE_COUNT; line++) {
        if (!(mask & (1u << line)))
            continue;
        // Measured afresh for each name; a non-zero length also means that a separator is due. All
        // eight names joined take 37 characters, which fits the caller's 64-byte buffer.
        size_t used = strlen(buf);
        snprintf(buf + used, cap - used, "%s%s", used ? ", " : "", kLineNames[line]);
    }
}

static void Put(char *out, size_t cap, const char *text)
{
    if (out && cap)
        snprintf(out, cap, "%s", text);
}

// The texts are ASCII, so widening is a copy.
static void PutWide(wchar_t *out, size_t cap, const char *text)
{
    if (!out || cap == 0)
        return;
    size_t i = 0;
    for (; text[i] && i + 1 < cap; i++)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    out[i] = L'\0';
}

// Recomputes the findings on each call, so a caller can count k up from 0 until the result is 0.
// In that case neither output is written, not even emptied.
int FormatConfigFinding(const ConfigReview &r, int k, wchar_t *line, size_t lineCap, char *signal,
                        size_t signalCap)
{
    uint32_t findings = ConfigFindings(r);
    uint32_t bit = 0;
    for (int kind = 0, seen = 0; kind < CONFIG_FINDING_KINDS; kind++) {
        if (!(findings & (1u << kind)))
            continue;
        // k counts only the findings present, in bit order: with findings 0x0A, k 0 selects bit 1
        // and k 1 selects bit 3.
        if (seen++ == k) {
            bit = 1u << kind;
            break;
        }
    }
    if (bit == 0)
        return 0;
    char text[200] = "", sig[96] = "";
    switch (bit) {
    case CONFIG_FINDING_DATA_LINES_INVERTED:
        snprintf(text, sizeof text,
                 "CONFIG CHECK: TXD and RXD are both inverted: the loopback cancels that out, but "
                 "a real device will not understand the adapter.");
        snprintf(sig, sizeof sig, "TXD and RXD inverted");
        break;
    case CONFIG_FINDING_LINE_INVERTED: {
        // Must split the lines as ConfigFindings does, or this text would name data lines already
        // reported by their own finding, or leave out a single inverted one.
        uint32_t others = r.invertedLines;
        if ((others & kDataLines) == kDataLines)
            others &= ~kDataLines;
        char names[64];
        LineList(others, names, sizeof names);
        // Clearing the lowest set bit leaves something only if two or more lines are set: 0x0C
        // leaves 0x08 and reads "these lines", 0x04 leaves 0 and reads "this line".
        snprintf(text, sizeof text,
                 "CONFIG CHECK: %s inverted: a device on %s sees %s the wrong way round.", names,
                 (others & (others - 1)) ? "these lines" : "this line",
                 (others & (others - 1)) ? "them" : "it");
        snprintf(sig, sizeof sig, "%s inverted", names);
        break;
    }
    case CONFIG_FINDING_SERIAL_DISABLED:
        snprintf(text, sizeof text,
                 "CONFIG CHECK: serial number disabled: Windows gives the adapter a new COM port "
                 "on every USB port it is plugged into.");
        snprintf(sig, sizeof sig, "serial number disabled");
        break;
    // Only CONFIG_FINDING_ID_DIFFERS reaches this branch, as the other three kinds have cases
    // above. A further kind needs its own case, or it would be described as an ID mismatch.
    default: {
        char stored[16], listed[16];
        snprintf(stored, sizeof stored, "%04X:%04X", (r.configId >> 16) & 0xFFFFu,
                 r.configId & 0xFFFFu);
        snprintf(listed, sizeof listed, "%04X:%04X", (r.listedId >> 16) & 0xFFFFu,
                 r.listedId & 0xFFFFu);
        snprintf(text, sizeof text,
                 "CONFIG CHECK: VID/PID %s in the configuration differs from the listing %s: "
                 "after the next plug-in the adapter comes back as another device.",
                 stored, listed);
        snprintf(sig, sizeof sig, "VID/PID %s differs from the listing %s", stored, listed);
        break;
    }
    }
    PutWide(line, lineCap, text);
    Put(signal, signalCap, sig);
    return 1;
}

ConfigResultTexts ReviewedConfigResult(uint32_t verdict, uint32_t findings)
{
    ConfigResultTexts texts = ConfigResultFor(verdict);
    // Only a writable verdict is replaced. A failure such as CONFIG_RESTORE_FAILED keeps its own
    // texts whatever the findings say, so the review cannot hide it.
    if (verdict == CONFIG_WRITABLE && ConfigFindingsOverrulePass(findings))
        return {L"CHECK CONFIG", kConfigCheckConfigLine};
    return texts;
}
