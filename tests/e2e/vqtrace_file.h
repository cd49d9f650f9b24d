// A driver trace file (.vqtrace) read back through the format's own parser
// (common/driver_trace.h), into plain values a test can compare. Kept apart from
// tests/support/vdev.h, whose record of the virtual library's trace has the
// format's call type's name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> VqFields;

struct VqCall {
    std::string entry;
    uint64_t start = 0;
    uint64_t duration = 0;
    uint32_t status = 0;
    uint64_t repeat = 1;
    VqFields args;
    VqFields outs;
    // The configuration record of an FT_EE_Read (answers) or FT_EE_Program
    // (arguments), when every field of it reads back; its MaxPower.
    bool record = false;
    int maxPower = -1;
    std::string raw;
};

struct VqTrace {
    bool found = false;
    bool complete = false;   // the file ends with a line end
    std::string firstLine;   // "vqtrace 1"
    VqFields header;         // in file order
    std::vector<VqCall> calls;
    std::vector<std::string> refused;  // "<reason>: <line>"
};

VqTrace ReadVqTrace(const std::wstring &path);
// The value of key, "" when absent.
std::string VqValue(const VqFields &fields, const std::string &key);
// The entry names of every call in order, a folded line counted as many times as
// it stands for.
std::vector<std::string> VqEntrySequence(const VqTrace &trace);
// The trace's hash of bytes, as a trace writes it: "0x" and 16 digits.
std::string VqHash(const std::string &bytes);
// Two hexadecimal digits per byte back into the bytes.
std::string VqBytes(const std::string &hex);
