#include "tests/support/vdev.h"

#include "tests/support/bench.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

static bool HasTraceLine(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i != std::string::npos && line.compare(i, 5, "trace") == 0 &&
            (line.size() == i + 5 || line[i + 5] == ' ' || line[i + 5] == '\t' || line[i + 5] == '\r'))
            return true;
    }
    return false;
}

VdevBench MakeVdevBench(const std::wstring &name, const std::string &scenarioText)
{
    VdevBench b;
    b.dir = ScratchDir(name);
    b.scenario = b.dir + L"scenario.txt";
    b.trace = b.scenario + L".trace";
    b.state = b.scenario + L".state";
    std::string text = scenarioText;
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    if (!HasTraceLine(text))
        text += "trace\n";
    DeleteFileW(b.trace.c_str());
    DeleteFileW(b.state.c_str());
    WriteTextFile(b.scenario, text);
    return b;
}

void UseVdevInProcess(const VdevBench &b)
{
    SetEnvironmentVariableW(L"VQ_VDEV_SCENARIO", b.scenario.c_str());
}

void ClearVdevInProcess()
{
    SetEnvironmentVariableW(L"VQ_VDEV_SCENARIO", nullptr);
}

EnvList VdevEnv(const VdevBench &b)
{
    EnvList env;
    env.push_back(std::make_pair(std::wstring(L"VQ_VDEV_SCENARIO"), b.scenario));
    return env;
}

EnvList EnvFor(const VdevBench &b, const std::wstring &localAppData)
{
    EnvList env = VdevEnv(b);
    env.push_back(std::make_pair(std::wstring(L"LOCALAPPDATA"), localAppData));
    return env;
}

EnvList WithNoProgressLimit(const VdevBench &b, DWORD limitMs)
{
    EnvList env = VdevEnv(b);
    env.push_back(std::make_pair(std::wstring(L"VELQUOR_TEST_NO_PROGRESS_MS"), std::to_wstring(limitMs)));
    return env;
}

std::wstring VdevVariantDir(const std::wstring &variant)
{
    return BinDir() + L"variants\\" + variant + L"\\";
}

std::wstring StageVelquor(const std::wstring &name, const std::wstring &dllDir)
{
    std::wstring dir = ScratchDir(name);
    CopyInto(BinDir() + L"velquor.exe", dir);
    if (!dllDir.empty())
        CopyInto(dllDir + L"ftd2xx.dll", dir);
    return dir;
}

static std::vector<std::string> TraceLines(const VdevBench &b)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFile(b.trace));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Splits "<ms> <thread> <word> <rest>"; false when the line has fewer than three words.
static bool SplitPrefix(const std::string &line, double *ms, std::string *thread, std::string *word,
                        std::string *rest)
{
    size_t a = line.find(' ');
    if (a == std::string::npos)
        return false;
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos)
        return false;
    size_t c = line.find(' ', b + 1);
    *ms = std::strtod(line.substr(0, a).c_str(), nullptr);
    *thread = line.substr(a + 1, b - a - 1);
    *word = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    *rest = c == std::string::npos ? std::string() : line.substr(c + 1);
    return true;
}

static bool ParseCall(const std::string &line, TraceCall *call)
{
    double ms = 0;
    std::string thread, word, rest;
    if (!SplitPrefix(line, &ms, &thread, &word, &rest) || word.compare(0, 3, "FT_") != 0)
        return false;
    size_t arrow = rest.find("-> ");
    if (arrow == std::string::npos)
        return false;
    call->ms = ms;
    call->thread = thread;
    call->name = word;
    call->args = rest.substr(0, arrow);
    while (!call->args.empty() && call->args.back() == ' ')
        call->args.pop_back();
    std::string after = rest.substr(arrow + 3);
    size_t sp = after.find(' ');
    call->status = static_cast<uint32_t>(std::strtoul(after.substr(0, sp).c_str(), nullptr, 10));
    call->outputs = sp == std::string::npos ? std::string() : after.substr(sp + 1);
    call->reached.clear();
    if (call->name == "FT_Open") {
        // The handle is what the caller got; serial and loc name the adapter reached.
        std::istringstream words(call->outputs);
        std::string word, got;
        while (words >> word) {
            bool identity = word.compare(0, 7, "serial=") == 0 || word.compare(0, 4, "loc=") == 0;
            std::string &into = identity ? call->reached : got;
            into += (into.empty() ? "" : " ") + word;
        }
        call->outputs = got;
    }
    call->raw = line;
    return true;
}

std::vector<TraceCall> ReadTrace(const VdevBench &b)
{
    std::vector<TraceCall> calls;
    for (const std::string &line : TraceLines(b)) {
        TraceCall c;
        if (ParseCall(line, &c))
            calls.push_back(c);
    }
    return calls;
}

std::vector<std::string> TraceNames(const VdevBench &b)
{
    std::vector<std::string> names;
    for (const TraceCall &c : ReadTrace(b))
        names.push_back(c.name);
    return names;
}

std::vector<TraceCall> CallsNamed(const VdevBench &b, const std::string &name)
{
    std::vector<TraceCall> out;
    for (const TraceCall &c : ReadTrace(b))
        if (c.name == name)
            out.push_back(c);
    return out;
}

std::string TraceValue(const std::string &keyValues, const std::string &key)
{
    std::istringstream in(keyValues);
    std::string word;
    while (in >> word) {
        if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 && word[key.size()] == '=')
            return word.substr(key.size() + 1);
    }
    return std::string();
}

std::vector<std::string> TraceMarkers(const VdevBench &b, const std::string &marker)
{
    std::vector<std::string> out;
    for (const std::string &line : TraceLines(b)) {
        double ms = 0;
        std::string thread, word, rest;
        if (SplitPrefix(line, &ms, &thread, &word, &rest) && word == marker)
            out.push_back(rest);
    }
    return out;
}

std::vector<std::string> ContractBreaches(const VdevBench &b)
{
    return TraceMarkers(b, "CONTRACT");
}

std::vector<std::string> RtsLevels(const VdevBench &b)
{
    std::vector<std::string> levels;
    for (const std::string &rest : TraceMarkers(b, "RTS")) {
        size_t sp = rest.find(' ');
        if (sp != std::string::npos)
            levels.push_back(rest.substr(sp + 1));
    }
    return levels;
}

bool AllHandlesClosed(const VdevBench &b)
{
    std::set<std::string> open;
    int loads = 0, unloads = 0;
    bool overlapped = false, leftOpenAtUnload = false;
    for (const std::string &line : TraceLines(b)) {
        double ms = 0;
        std::string thread, word, rest;
        if (!SplitPrefix(line, &ms, &thread, &word, &rest))
            continue;
        if (word == "LOAD") {
            // Handles restart at each load: one still open when the next load
            // begins is a leak, unless that load is another process's.
            loads++;
            if (!open.empty())
                overlapped = true;
            continue;
        }
        if (word == "UNLOAD") {
            unloads++;
            if (TraceValue(rest, "open") != "0")
                leftOpenAtUnload = true;
            continue;
        }
        TraceCall c;
        if (!ParseCall(line, &c))
            continue;
        if (c.name == "FT_Open" && c.status == 0) {
            std::string h = TraceValue(c.outputs, "handle");
            if (!h.empty() && h != "0x0")
                open.insert(h);
        } else if (c.name == "FT_Close") {
            open.erase(TraceValue(c.args, "handle"));
        }
    }
    if (!overlapped)
        return open.empty();
    // Several processes at once (the console's children): their handle values
    // coincide, so each process's own count at its unload decides (a close the
    // driver refused counts as not closed there), and every load must have ended
    // in one.
    return !leftOpenAtUnload && unloads == loads;
}

static std::map<std::string, std::string> StateLine(const VdevBench &b, int adapter)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(ReadTextFile(b.state));
    std::string line;
    std::string want = "adapter=" + std::to_string(adapter);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first != want)
            continue;
        std::string word;
        while (words >> word) {
            size_t eq = word.find('=');
            if (eq != std::string::npos)
                fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        fields["adapter"] = std::to_string(adapter);
        break;
    }
    return fields;
}

int PersistedMaxPower(const VdevBench &b, int adapter)
{
    std::map<std::string, std::string> f = StateLine(b, adapter);
    auto it = f.find("maxpower");
    if (it == f.end() || it->second.empty())
        return -1;
    return std::atoi(it->second.c_str());
}

bool EepromAsInitial(const VdevBench &b, int adapter)
{
    std::map<std::string, std::string> f = StateLine(b, adapter);
    auto sum = f.find("sum");
    auto initial = f.find("initial");
    return sum != f.end() && initial != f.end() && !sum->second.empty() && sum->second == initial->second;
}

std::vector<WordWrite> WordWrites(const VdevBench &b)
{
    std::vector<WordWrite> out;
    for (const std::string &rest : TraceMarkers(b, "WORDWRITE")) {
        WordWrite w;
        w.adapter = std::atoi(TraceValue(rest, "adapter").c_str());
        w.offset = static_cast<int>(std::strtoul(TraceValue(rest, "offset").c_str(), nullptr, 16));
        w.value = static_cast<uint16_t>(std::strtoul(TraceValue(rest, "value").c_str(), nullptr, 16));
        w.stored = static_cast<uint16_t>(std::strtoul(TraceValue(rest, "stored").c_str(), nullptr, 16));
        w.kind = TraceValue(rest, "kind");
        out.push_back(w);
    }
    return out;
}

std::vector<std::string> HarmLines(const VdevBench &b)
{
    return TraceMarkers(b, "HARM");
}

std::vector<uint16_t> PersistedWords(const VdevBench &b, int adapter)
{
    std::map<std::string, std::string> f = StateLine(b, adapter);
    auto it = f.find("words");
    std::vector<uint16_t> words;
    if (it == f.end() || it->second.size() != 64 * 4)
        return words;
    for (size_t i = 0; i < 64; i++)
        words.push_back(static_cast<uint16_t>(std::strtoul(it->second.substr(4 * i, 4).c_str(), nullptr, 16)));
    return words;
}

int PersistedHeldWord(const VdevBench &b, int adapter)
{
    std::map<std::string, std::string> f = StateLine(b, adapter);
    auto it = f.find("held");
    if (it == f.end())
        return -1;
    return static_cast<int>(std::strtoul(it->second.c_str(), nullptr, 16));
}

std::string ProgramValues(const VdevBench &b)
{
    std::string out;
    for (const TraceCall &c : CallsNamed(b, "FT_EE_Program"))
        out += (out.empty() ? "" : " ") + TraceValue(c.args, "maxpower");
    return out;
}
