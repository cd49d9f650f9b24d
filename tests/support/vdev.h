// Scenarios for the virtual adapter library (our own ftd2xx.dll, vdev/) and the
// evidence it leaves behind: the call trace and the persisted EEPROM state.
// vdev/README.md describes the scenario, trace and state formats.
#pragma once

#include "tests/support/drive.h"

#include <cstdint>
#include <string>
#include <vector>

struct VdevBench {
    std::wstring dir;       // scratch folder, trailing '\'
    std::wstring scenario;  // dir + L"scenario.txt"
    std::wstring trace;     // scenario + L".trace"
    std::wstring state;     // scenario + L".state"
};

// Writes scenarioText (plus a "trace" line if it has none) into a fresh
// ScratchDir(name); the trace and state files do not exist afterwards.
// An empty text gives the default bench of three adapters with a trace.
VdevBench MakeVdevBench(const std::wstring &name, const std::string &scenarioText);
// Points this process at the bench (SetEnvironmentVariableW VQ_VDEV_SCENARIO); the
// next load of ftd2xx.dll reads it. ClearVdevInProcess removes the variable.
void UseVdevInProcess(const VdevBench &b);
void ClearVdevInProcess();
// The environment for LaunchVelquor (tests/support/drive.h).
EnvList VdevEnv(const VdevBench &b);
// The same with LOCALAPPDATA at the folder given (where velquor-cli keeps its spool).
EnvList EnvFor(const VdevBench &b, const std::wstring &localAppData);
// The same with the no-progress limit after which a silent test process counts as
// stopped answering (VELQUOR_TEST_NO_PROGRESS_MS), short enough for a test to wait.
EnvList WithNoProgressLimit(const VdevBench &b, DWORD limitMs);
// BinDir() + L"variants\\<variant>\\" ("noclrrts", "noeeprom"): a folder holding only
// that variant's ftd2xx.dll. StageVelquor copies velquor.exe and the given
// ftd2xx.dll folder's DLL (none when dllDir is empty) into a fresh scratch folder
// and returns it, for launching the exe with a chosen (or no) library beside it.
std::wstring VdevVariantDir(const std::wstring &variant);
std::wstring StageVelquor(const std::wstring &name, const std::wstring &dllDir);

struct TraceCall {
    double ms;            // since the DLL was loaded
    std::string thread;   // "0x1c"
    std::string name;     // entry point
    std::string args;     // "handle=0x101 baud=2000000"
    uint32_t status;
    std::string outputs;  // what the caller got: "written=4096", "handle=0x101"
    // The adapter the call reached, where the trace names it without the caller
    // getting it back: FT_Open's "serial=VQ000003 loc=0x1013". Empty otherwise.
    std::string reached;
    std::string raw;      // the whole line
};

// Calls only (not LOAD/UNLOAD/CONTRACT/RTS lines), in order, across all loads.
std::vector<TraceCall> ReadTrace(const VdevBench &b);
// Just the entry point names, in order.
std::vector<std::string> TraceNames(const VdevBench &b);
// The calls of one entry point.
std::vector<TraceCall> CallsNamed(const VdevBench &b, const std::string &name);
// The value of key in "k=v k=v" text (args or outputs), "" when absent.
std::string TraceValue(const std::string &keyValues, const std::string &key);
// The MaxPower of every FT_EE_Program the library took, in order: "92 90".
std::string ProgramValues(const VdevBench &b);
// The text after "CONTRACT " of each CONTRACT line.
std::vector<std::string> ContractBreaches(const VdevBench &b);
// The text after "<MARKER> " of each extra line with that marker word (RELIST,
// SERIAL, STORED, ALTER, LATENCY, HELD, FAULT, ...), in order, across all loads.
std::vector<std::string> TraceMarkers(const VdevBench &b, const std::string &marker);
// "LOW" / "HIGH" of each RTS line, in order (level changes only).
std::vector<std::string> RtsLevels(const VdevBench &b);
// Every handle FT_Open gave out was passed to FT_Close (checked per load: a handle
// still open when the DLL unloaded or when the trace ends counts as not closed).
// Where processes' loads overlap, each unload's own count of open handles decides,
// and a load that never unloaded counts as not closed.
bool AllHandlesClosed(const VdevBench &b);
// The EEPROM word evidence. Each FT_WriteEE that reached an adapter writes one
// WORDWRITE line; a write that could harm a real adapter (outside the user
// area, the checksum word, a bit turned from 1 to 0 for good) and a held word
// that was lost (close, unplug, unload, a process that ended) write HARM lines.
struct WordWrite {
    int adapter;         // declared position
    int offset;          // word offset
    uint16_t value;      // written
    uint16_t stored;     // the word at that offset after the call
    std::string kind;    // buffered, at-once, ignore, and
};
std::vector<WordWrite> WordWrites(const VdevBench &b);
// The text after "HARM " of each HARM line ("adapter=0 offset=0x3f value=0x0000
// writes the checksum word"), in order, across all loads and processes. A test
// that shows a program leaves adapters unharmed expects this empty.
std::vector<std::string> HarmLines(const VdevBench &b);
// Adapter's 64 EEPROM words from the state file; empty when the file or its
// line is missing. PersistedHeldWord: the word offset the adapter still holds
// unstored (a genuine chip's even word), -1 for none.
std::vector<uint16_t> PersistedWords(const VdevBench &b, int adapter);
int PersistedHeldWord(const VdevBench &b, int adapter);
// MaxPower of adapter (0-based list position) from the state file, -1 if none.
int PersistedMaxPower(const VdevBench &b, int adapter);
// The persisted record, strings and 64 words equal the scenario's starting EEPROM
// for that adapter; false when the state file or the adapter's line is missing.
bool EepromAsInitial(const VdevBench &b, int adapter);
