/*
 * Turns a driver trace's text into plain values and offers small helpers for comparing them.
 * ReadVqTrace splits the text into lines, keeps the first as it is, and sorts the rest into header
 * pairs, parsed calls and refused lines. Each call's fields are copied into strings, and the
 * lookup and sequence helpers then work on those copies alone. Hashing and hexadecimal decoding
 * stand apart and need no trace.
 */
#include "tests/e2e/vqtrace_file.h"

#include "common/driver_trace.h"

#include <cstdio>
#include "tests/support/bench.h"

static VqFields Fields(const TraceField *fields, int count)
{
    VqFields out;
    for (int i = 0; i < count; i++)
        out.emplace_back(std::string(fields[i].key, fields[i].keyLen),
                         std::string(fields[i].value, fields[i].valueLen));
    return out;
}

// Sets maxPower only when the whole record reads back, so a refused record leaves the caller's -1
// in place.
static bool ReadRecord(const TraceField *fields, int count, int *maxPower)
{
    // FT_PROGRAM_DATA holds pointers, so its four strings need storage here. The next call reuses
    // it, which is harmless because only the MaxPower number leaves this function.
    static char strings[4][TRACE_RECORD_STRING_BYTES];
    FT_PROGRAM_DATA r = {};
    r.Manufacturer = strings[0];
    r.ManufacturerId = strings[1];
    r.Description = strings[2];
    r.SerialNumber = strings[3];
    if (!TraceFieldsToRecord(fields, count, &r))
        return false;
    *maxPower = r.MaxPower;
    return true;
}

VqTrace ReadVqTrace(const std::wstring &path)
{
    VqTrace t;
    std::string text = ReadTextFile(path);
    // ReadTextFile gives an empty string for both a missing and an empty file; the attributes tell
    // them apart.
    t.found = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    t.complete = !text.empty() && text.back() == '\n';
    static ParsedTraceCall call;
    bool inHeader = true;
    bool first = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end is still parsed; start then passes the text's size and
        // the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            first = false;
            t.firstLine = line;
            continue;
        }
        if (!line.empty() && line[0] == '#')
            continue;
        const char *why = ParseTraceCall(line.data(), line.size(), &call);
        // A line that fails to parse counts as header until the first call parses. From then on, a
        // failing line is refused with its reason.
        if (inHeader && why) {
            size_t space = line.find(' ');
            // "command list --json" becomes the key "command" and the value "list --json".
            t.header.emplace_back(line.substr(0, space),
                                  space == std::string::npos ? "" : line.substr(space + 1));
            continue;
        }
        inHeader = false;
        if (why) {
            t.refused.push_back(std::string(why) + ": " + line);
            continue;
        }
        VqCall c;
        c.entry = kTraceEntryNames[call.entry];
        c.start = call.startMicros;
        c.duration = call.durationMicros;
        c.status = call.status;
        c.repeat = call.repeat;
        c.args = Fields(call.args, call.argCount);
        c.outs = Fields(call.outs, call.outCount);
        // A read returns the record in its outputs, while a program call passes it in as
        // arguments.
        if (call.entry == TRACE_FT_EE_Read)
            c.record = ReadRecord(call.outs, call.outCount, &c.maxPower);
        else if (call.entry == TRACE_FT_EE_Program)
            c.record = ReadRecord(call.args, call.argCount, &c.maxPower);
        c.raw = line;
        t.calls.push_back(c);
    }
    return t;
}

// The first match wins, and a key with an empty value looks the same as an absent one.
std::string VqValue(const VqFields &fields, const std::string &key)
{
    for (const auto &f : fields) {
        if (f.first == key)
            return f.second;
    }
    return std::string();
}

std::vector<std::string> VqEntrySequence(const VqTrace &trace)
{
    std::vector<std::string> out;
    for (const VqCall &c : trace.calls) {
        // A repeat of 3 adds the name three times.
        for (uint64_t i = 0; i < c.repeat; i++)
            out.push_back(c.entry);
    }
    return out;
}

std::string VqHash(const std::string &bytes)
{
    char text[24];
    snprintf(text, sizeof text, "0x%016llx",
             static_cast<unsigned long long>(TraceHash(bytes.data(), bytes.size())));
    return text;
}

std::string VqBytes(const std::string &hex)
{
    std::string out;
    // Steps by whole pairs, so "4a6" yields the single byte 0x4a. std::stoul throws on a pair that
    // does not begin with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
