// The child role: one adapter's test, hosted the way the window hosts it. The
// workers send and post to appState.mainWindow, here a message-only window whose
// procedure turns each notification into a line to the parent. The child finds
// its adapter by location id and serial in its own enumeration, and cancels its
// test when the parent asks or is gone, the way closing the window does: the
// probe is never left between its test write and the restore read-back.
//
// The parent is told at once what it needs to finish a change this process can
// no longer finish: the first configuration read, whole, and when a change
// begins and ends (sent from the worker's own thread before its first write).
// The heartbeat carries the number of driver calls that have returned, so the
// parent tells a process stuck inside the driver from a living one. A parent that
// is gone is noticed by the end of its input; this process then finishes as for a
// cancel and writes its own record to the run's files.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/wtext.h"
#include "configtest/config_review.h"
#include "configtest/config_test.h"
#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_original.h"
#include "console/cli_record.h"
#include "console/cli_record_files.h"
#include "console/cli_signal_file.h"
#include "console/cli_signals.h"
#include "core/app_state.h"
#include "core/front_end.h"
#include "core/messages.h"
#include "core/platform.h"
#include "core/worker_link.h"
#include "d2xx/call_progress.h"
#include "d2xx/d2xx_binding.h"
#include "d2xx/device_enum.h"
#include "d2xx/driver_recorder.h"
#include "speedtest/patterns.h"
#include "speedtest/speed_results.h"
#include "speedtest/speed_test.h"

enum : UINT { HEARTBEAT_TIMER = 1, HEARTBEAT_MS = 1000, PROGRESS_EVERY_MS = 250 };
enum : size_t { LINE_BYTES = 1024 };

static HANDLE parentOut;  // standard output: a pipe to the parent
static HANDLE logFile;    // the adapter's log file, when asked for
static ULONGLONG lastProgressTick;
static SRWLOCK emitLock = SRWLOCK_INIT;  // the worker's change lines come from its thread
// Set by the watcher: the parent has written this adapter's record / the
// parent's end of the input closed without that (the parent is gone).
static std::atomic<int32_t> parentRecorded{0};
static std::atomic<int32_t> parentGone{0};
// This adapter's record as the parent would write it, for a parent that is gone.
static CliRecord ownRecord;
static int shutdownBlocked;
static int pickedDevice = -1;  // the adapter's position in appState.devices

// One protocol line in one write, so a line is whole or absent.
static void Emit(const char *line)
{
    static char buf[CLI_ORIGINAL_LINE_BYTES + 2];
    AcquireSRWLockExclusive(&emitLock);
    size_t n = strlen(line);
    if (n > CLI_ORIGINAL_LINE_BYTES)
        n = CLI_ORIGINAL_LINE_BYTES;
    memcpy(buf, line, n);  // NOLINT(bugprone-not-null-terminated-result): a counted line, no string
    buf[n] = '\n';
    WriteAll(parentOut, buf, n + 1);
    ReleaseSRWLockExclusive(&emitLock);
}

// On the worker's thread, inside the change gate: the parent knows of the change
// before the first write is issued, and of its end once the read-back is done.
static void EmitChange(int inFlight)
{
    Emit(inFlight ? "E\t1" : "E\t0");
}

static void EmitOriginal(const EepromImage *image)
{
    static char line[CLI_ORIGINAL_LINE_BYTES];
    if (FormatOriginalLine(*image, line, sizeof line))
        Emit(line);
}

static void EmitHeartbeat()
{
    char line[48];
    snprintf(line, sizeof line, "H\t%llu", static_cast<unsigned long long>(DriverCallsReturned()));
    Emit(line);
}

static void ChildLogSink(const wchar_t *text)
{
    char utf8[LINE_BYTES];
    ToUtf8(text, utf8, sizeof utf8 - 4);
    char line[LINE_BYTES + 4];
    snprintf(line, sizeof line, "L\t%s", utf8);
    Emit(line);
    if (logFile && logFile != INVALID_HANDLE_VALUE) {
        snprintf(line, sizeof line, "%s\r\n", utf8);
        WriteAll(logFile, line, strlen(line));
    }
}

static void EmitResult(const char *verdict, uint32_t status, const char *detail)
{
    snprintf(ownRecord.verdict, sizeof ownRecord.verdict, "%s", verdict);
    ownRecord.status = status;
    snprintf(ownRecord.detail, sizeof ownRecord.detail, "%s", detail);
    char line[LINE_BYTES];
    snprintf(line, sizeof line, "R\t%s\t%lu\t%s", verdict, static_cast<unsigned long>(status),
             detail);
    Emit(line);
}

static void EmitConfig()
{
    char label[32];
    ToUtf8(ConfigVerdictLabel(appState.configVerdict), label, sizeof label);
    char line[96];
    int32_t power = appState.configOriginalMaxPower;
    snprintf(ownRecord.config, sizeof ownRecord.config, "%s", label);
    ownRecord.originalMaxPower = power >= 0 ? power : -1;
    if (power >= 0)
        snprintf(line, sizeof line, "C\t%s\t%ld", label, static_cast<long>(power));
    else
        snprintf(line, sizeof line, "C\t%s\t", label);
    Emit(line);
}

// The configuration review of this run's probe, against the adapter's listing.
static ConfigReview ChildReview()
{
    uint32_t listed = pickedDevice >= 0 && pickedDevice < MAX_DEVICES
                          ? appState.devices[pickedDevice].id
                          : 0;
    return UnpackConfigReview(appState.configReview, listed);
}

// One S line per configuration finding: each is a signal in the record.
static void EmitSignals()
{
    ConfigReview review = ChildReview();
    char signal[96];
    for (int k = 0; FormatConfigFinding(review, k, nullptr, 0, signal, sizeof signal); k++) {
        char line[128];
        snprintf(line, sizeof line, "S\t%s", signal);
        AddCliSignal(&ownRecord, signal);
        Emit(line);
    }
}

// The detail of a pass the review turned into CHECK CONFIG.
static const char kInvertedDetail[] = "configuration: TXD and RXD inverted";

static void CancelTest()
{
    appState.cancelRequested = 1;
    appState.closing = 1;
}

// Reads the parent's standard input, one word a line: "CANCEL" stops the test as
// closing the window does; "RECORDED" says the parent has written this adapter's
// record (it gave up waiting), so this process must never write it. The end of
// the input without that is the parent gone: the test stops too, and this process
// writes its own record at its end. The parent keeps its end open until this
// process has ended.
static DWORD WINAPI WatchParent(void *)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char line[32];
    size_t used = 0;
    for (;;) {
        char buf[64];
        DWORD got = 0;
        if (!in || in == INVALID_HANDLE_VALUE || !ReadFile(in, buf, sizeof buf, &got, nullptr) ||
            got == 0)
            break;
        for (DWORD i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (used + 1 < sizeof line)
                    line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            if (strncmp(line, "CANCEL", 6) == 0)
                CancelTest();
            else if (strncmp(line, "RECORDED", 8) == 0)
                parentRecorded = 1;
        }
    }
    if (!parentRecorded)
        parentGone = 1;
    CancelTest();
    return 0;
}

static void OnStats()
{
    appState.statsPosted = 0;
    ULONGLONG now = GetTickCount64();
    if (now - lastProgressTick < PROGRESS_EVERY_MS)
        return;
    lastProgressTick = now;
    AcquireSRWLockShared(&appState.statsLock);
    TestStats s = appState.stats;
    ReleaseSRWLockShared(&appState.statsLock);
    char pattern[24];
    ToUtf8(PatternName(static_cast<uint32_t>(s.pattern)), pattern, sizeof pattern);
    uint64_t percent = s.testSize ? s.txBytes * 100 / s.testSize : 0;
    char line[96];
    snprintf(line, sizeof line, "P\t%luM %s\t%llu", static_cast<unsigned long>(s.baud / 1000000),
             pattern, static_cast<unsigned long long>(percent > 100 ? 100 : percent));
    Emit(line);
}

static void OnBaudDone(const BaudFigures *f)
{
    int s = CliBaudSlot(f->baud);
    if (s >= 0) {
        CliBaudFigures &b = ownRecord.bauds[s];
        b.tested = 1;
        b.tx = f->txBytes;
        b.rx = f->rxBytes;
        b.mismatches = f->mismatches;
        b.timeouts = f->timeouts;
        b.elapsedMs = f->elapsedMs;
        b.throughput = b.elapsedMs ? b.rx * 1000 / b.elapsedMs : 0;
    }
    char line[160];
    snprintf(line, sizeof line, "B\t%lu\t%llu\t%llu\t%llu\t%llu\t%llu",
             static_cast<unsigned long>(f->baud), static_cast<unsigned long long>(f->txBytes),
             static_cast<unsigned long long>(f->rxBytes),
             static_cast<unsigned long long>(f->mismatches),
             static_cast<unsigned long long>(f->timeouts),
             static_cast<unsigned long long>(f->elapsedMs));
    Emit(line);
}

static void EndWorker()
{
    if (appState.workerThread) {
        WaitForSingleObject(appState.workerThread, INFINITE);
        CloseHandle(appState.workerThread);
        appState.workerThread = nullptr;
    }
}

static void OnSpeedDone()
{
    AcquireSRWLockShared(&appState.statsLock);
    TestStats summary = appState.stats;
    ReleaseSRWLockShared(&appState.statsLock);
    int cancelled = WorkerCancelSeen();
    SpeedVerdict verdict = ChooseSpeedVerdict(appState.autoMode, summary.passed, cancelled,
                                              appState.configVerdict);
    uint32_t findings = ConfigFindings(ChildReview());
    verdict = ReviewedSpeedVerdict(verdict, appState.autoMode, findings);
    AppendLog(verdict.logLine);
    char status[24], detail[256];
    ToUtf8(verdict.status, status, sizeof status);
    // The window shows a cancelled test as FAIL with a CANCELLED line; a record
    // says CANCELLED, so a line can tell an interruption from a bad adapter.
    if (cancelled && !summary.passed && strcmp(status, "RESTORE FAIL") != 0)
        strcpy(status, "CANCELLED");
    DescribeFailure(summary, appState.autoMode, appState.configVerdict, status, detail,
                    sizeof detail);
    if (!detail[0] && strcmp(status, "CHECK CONFIG") == 0 && ConfigFindingsOverrulePass(findings))
        snprintf(detail, sizeof detail, "%s", kInvertedDetail);
    if (appState.autoMode) {
        EmitConfig();
        EmitSignals();
    }
    EmitResult(status, summary.passed ? 0 : summary.d2xxStatus, detail);
    PostQuitMessage(0);
}

static void OnConfigDone()
{
    uint32_t verdict = appState.configVerdict;
    uint32_t findings = ConfigFindings(ChildReview());
    ConfigResultTexts texts = ReviewedConfigResult(verdict, findings);
    AppendLog(texts.logLine);
    char status[24];
    ToUtf8(texts.status, status, sizeof status);
    if (verdict == CONFIG_NOT_TESTED && WorkerCancelSeen())
        strcpy(status, "CANCELLED");
    EmitConfig();
    EmitSignals();
    char detail[96] = "";
    if (verdict == CONFIG_WRITABLE && ConfigFindingsOverrulePass(findings)) {
        snprintf(detail, sizeof detail, "%s", kInvertedDetail);
    } else if (verdict != CONFIG_WRITABLE) {
        char label[32];
        ToUtf8(ConfigVerdictLabel(verdict), label, sizeof label);
        snprintf(detail, sizeof detail, "configuration %s", label);
    }
    EmitResult(status, 0, detail);
    PostQuitMessage(0);
}

static const wchar_t kShutdownBlockReason[] = L"Restoring an adapter's configuration";

// As the window does: the block reason is registered exactly while a change is in
// flight, so the session's end names the reason for the wait.
static void UpdateShutdownBlock(HWND window)
{
    int inFlight = EepromChangeInFlight();
    if (inFlight && !shutdownBlocked) {
        PlatformShutdownBlockReason(window, kShutdownBlockReason);
        shutdownBlocked = 1;
    } else if (!inFlight && shutdownBlocked) {
        PlatformShutdownBlockReason(window, nullptr);
        shutdownBlocked = 0;
    }
}

static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_APP_CONFIG_ORIGINAL:
        EmitOriginal(reinterpret_cast<const EepromImage *>(lParam));
        return 0;
    case WM_APP_CHANGE_BEGUN:
    case WM_APP_CHANGE_ENDED:
        UpdateShutdownBlock(window);
        return 0;
    case WM_QUERYENDSESSION:
        // The adapter may hold the probe value: refuse while a change is in flight.
        UpdateShutdownBlock(window);
        if (EepromChangeInFlight())
            return FALSE;
        return TRUE;
    case WM_ENDSESSION:
        // Ending whatever was answered: the process may be ended on return, so the
        // change in flight is finished first.
        if (wParam)
            WaitForEepromChange(INFINITE);
        UpdateShutdownBlock(window);
        return 0;
    case WM_APP_LOG:
        AppendLog(reinterpret_cast<const wchar_t *>(lParam));
        return 0;
    case WM_APP_STATS:
        OnStats();
        return 0;
    case WM_APP_BAUD_DONE:
        OnBaudDone(reinterpret_cast<const BaudFigures *>(lParam));
        return 0;
    case WM_APP_CONFIG_LABEL:
        EmitConfig();
        return 0;
    case WM_APP_SPEED_DONE:
        EndWorker();
        OnSpeedDone();
        return 0;
    case WM_APP_CONFIG_DONE:
        EndWorker();
        OnConfigDone();
        return 0;
    case WM_TIMER:
        EmitHeartbeat();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

static HWND CreateHostWindow()
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelquorCliHost";
    if (!RegisterClassExW(&wc))
        return nullptr;
    // A hidden top-level window, not a message-only one: only a top-level window is
    // asked before the session ends (a console process that uses windows gets no
    // logoff or shutdown console events).
    return CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"Velquor test process", WS_POPUP, 0,
                           0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

// The console's notice while the process outlives its test only to finish a
// restore: a line to the parent (when it still listens) and to the log file.
static void NoteRestoreWait(int waiting)
{
    if (waiting)
        AppendLog(L"Still restoring the adapter's configuration; this test ends when the restore "
                  L"ends. Do not unplug the adapter.");
}

// The same inputs the window's launch stores before the worker exists.
static HANDLE LaunchWorker(const CliOptions &o, int device)
{
    appState.configOriginalMaxPower = -1;
    appState.configVerdict = CONFIG_NOT_TESTED;
    appState.configReview = 0;
    if (o.test == CLI_TEST_CONFIG) {
        appState.configDeviceIndex = static_cast<uint32_t>(device);
        AppendLog(kConfigTestStartLine);
        appState.busy = 1;
        return PlatformCreateThread(ConfigTestWorker);
    }
    int autoFlag = o.test == CLI_TEST_AUTO;
    appState.baudFiguresWanted = 1;
    appState.speedDeviceIndex = static_cast<uint32_t>(device);
    appState.autoMode = autoFlag;
    appState.requestedBaud = static_cast<int32_t>(o.baud);
    appState.testSizeBytes = o.size;
    appState.patternSelection = o.pattern;
    AcquireSRWLockExclusive(&appState.statsLock);
    appState.stats = EmptyTestStats();
    ReleaseSRWLockExclusive(&appState.statsLock);
    appState.statsPosted = 0;
    AppendLog(SpeedStartLine(autoFlag));
    appState.busy = 1;
    return PlatformCreateThread(SpeedTestWorker);
}

// The adapter at this port with this serial in a fresh enumeration, or -1.
static int FindAdapter(uint32_t loc, const wchar_t *serial)
{
    int32_t count = 0;
    if (EnumerateDevices(appState.devices, &count) != ENUM_OK)
        return -1;
    appState.deviceCount = count;
    for (int32_t i = 0; i < count; i++) {
        wchar_t listed[DEVICE_SERIAL_BYTES + 1];
        ConvertDriverText(appState.devices[i].serial, DEVICE_SERIAL_BYTES, listed,
                          DEVICE_SERIAL_BYTES + 1);
        if (appState.devices[i].locId == loc && wcscmp(listed, serial) == 0)
            return i;
    }
    return -1;
}

// The record a parent that is gone cannot write: to the run's files, through the
// parent's own path and locking. The process's exit code is then the run's code
// for this adapter.
static int ReportWithoutParent(const CliOptions &o)
{
    IsoTimeNow(ownRecord.time, sizeof ownRecord.time);
    static CliRecordOutputs outputs;
    memcpy(outputs.csv, o.csvPath, sizeof outputs.csv);
    memcpy(outputs.json, o.jsonPath, sizeof outputs.json);
    outputs.traceRecords[0] = L'\0';
    // The parent's --db, handed down in the environment (never on the command line).
    DWORD dbLength = GetEnvironmentVariableW(kCliChildDbVariable, outputs.db, CLI_DB_UNITS);
    if (dbLength == 0 || dbLength >= CLI_DB_UNITS)
        outputs.db[0] = L'\0';
    if (o.traceDir[0]) {
        // The trace file lies in the run's trace folder, beside records.jsonl.
        const wchar_t *slash = wcsrchr(o.traceDir, L'\\');
        size_t folder = slash ? static_cast<size_t>(slash - o.traceDir) : 0;
        if (folder && folder + 16 < CLI_PATH_UNITS) {
            memcpy(outputs.traceRecords, o.traceDir, folder * sizeof(wchar_t));
            outputs.traceRecords[folder] = L'\0';
            wcscat(outputs.traceRecords, L"\\records.jsonl");
        }
    }
    // What this adapter shows alone: an empty serial, a serial on the known-shared
    // list. Serials shared with the run's other adapters are the parent's to tell.
    KnownSerials known;
    LoadKnownSerialsBesideExe(&known);
    AddIdentitySignals(&ownRecord, 1, &known, nullptr);
    int written = WriteRecordToOutputs(outputs, ownRecord);
    char line[400];
    snprintf(line, sizeof line,
             "velquor-cli: [0x%04X %s] the parent process is gone; this adapter's test process "
             "wrote its record itself: %s%s%s\r\n",
             ownRecord.port, ownRecord.serial[0] ? ownRecord.serial : "-", ownRecord.verdict,
             ownRecord.detail[0] ? ": " : "", ownRecord.detail);
    WriteText(GetStdHandle(STD_ERROR_HANDLE), line);
    return CliExitWithRecords(CliExitCode(&ownRecord, 1, 0), !written);
}

static int RunChildTest(const CliOptions &o);

int RunCliChild(const CliOptions &o)
{
    RunChildTest(o);
    // A record is written once: by the parent while it lives, here only when it
    // is gone and never told this process that it wrote it.
    if (parentGone && !parentRecorded)
        return ReportWithoutParent(o);
    return 0;
}

static int RunChildTest(const CliOptions &o)
{
    parentOut = GetStdHandle(STD_OUTPUT_HANDLE);
    // Until the adapter is found, its record names it as the parent gave it.
    DeviceEntry given = {};
    StartCliRecord(o, given, &ownRecord);
    ownRecord.port = o.childLoc;
    ToUtf8(o.childSerial, ownRecord.serial, sizeof ownRecord.serial);
    ToUtf8(o.childLog, ownRecord.log, sizeof ownRecord.log);
    if (o.childLog[0])
        logFile = OpenAppend(o.childLog);
    SetCliLogSink(ChildLogSink);
    HANDLE watcher = CreateThread(nullptr, 0, WatchParent, nullptr, 0, nullptr);
    if (watcher)
        CloseHandle(watcher);

    LoadD2xx();
    if (!appState.d2xxModule) {
        EmitResult("ERROR", 0, "driver library ftd2xx.dll not found");
        return 0;
    }
    if (o.traceDir[0]) {
        // A trace that cannot be written leaves the test as it is: the log says so.
        static char command[CLI_TRACE_COMMAND_UNITS * 3];
        ToUtf8(o.traceCommand, command, sizeof command);
        if (!StartDriverRecording(o.traceDir, "child", command))
            AppendLog(L"The driver trace file could not be written; this test is not recorded.");
    }
    StartDriverCallCount();
    int device = FindAdapter(o.childLoc, o.childSerial);
    if (device < 0) {
        EmitResult("ERROR", 0, "adapter no longer attached at this port");
        return 0;
    }
    SetCliPickedDevice(device);
    StartCliRecord(o, appState.devices[device], &ownRecord);
    ToUtf8(o.childLog, ownRecord.log, sizeof ownRecord.log);
    pickedDevice = device;
    HWND host = CreateHostWindow();
    appState.mainWindow = host;
    if (!host) {
        EmitResult("ERROR", 0, "unable to create the message window");
        return 0;
    }
    SetTimer(host, HEARTBEAT_TIMER, HEARTBEAT_MS, nullptr);
    EmitHeartbeat();
    SetEepromChangeHook(EmitChange);
    appState.workerThread = LaunchWorker(o, device);
    if (!appState.workerThread) {
        appState.busy = 0;
        EmitResult("ERROR", 0, "unable to create the worker thread");
        return 0;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    KillTimer(host, HEARTBEAT_TIMER);
    WaitForWorkerBeforeExit(NoteRestoreWait);
    if (shutdownBlocked)
        PlatformShutdownBlockReason(host, nullptr);
    return 0;
}
