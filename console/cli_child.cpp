// The child role: one adapter's test, hosted the way the window hosts it. The
// workers send and post to appState.mainWindow, here a message-only window whose
// procedure turns each notification into a line to the parent. The child finds
// its adapter by location id and serial in its own enumeration, and cancels its
// test when the parent asks or is gone, the way closing the window does: the
// probe is never left between its test write and the restore read-back.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "common/wtext.h"
#include "configtest/config_test.h"
#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_record.h"
#include "core/app_state.h"
#include "core/front_end.h"
#include "core/messages.h"
#include "core/platform.h"
#include "core/worker_link.h"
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

// One protocol line in one write, so a line is whole or absent.
static void Emit(const char *line)
{
    char buf[LINE_BYTES + 2];
    snprintf(buf, sizeof buf, "%s\n", line);
    WriteAll(parentOut, buf, strlen(buf));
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
    if (power >= 0)
        snprintf(line, sizeof line, "C\t%s\t%ld", label, static_cast<long>(power));
    else
        snprintf(line, sizeof line, "C\t%s\t", label);
    Emit(line);
}

// Reads the parent's standard input: "CANCEL", or its end (the parent gone), stop
// the test as closing the window does.
static DWORD WINAPI WatchParent(void *)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[64];
    for (;;) {
        DWORD got = 0;
        if (!in || in == INVALID_HANDLE_VALUE || !ReadFile(in, buf, sizeof buf - 1, &got, nullptr) ||
            got == 0)
            break;
        buf[got] = '\0';
        if (strstr(buf, "CANCEL"))
            break;
    }
    appState.cancelRequested = 1;
    appState.closing = 1;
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
    AppendLog(verdict.logLine);
    char status[24], detail[256];
    ToUtf8(verdict.status, status, sizeof status);
    // The window shows a cancelled test as FAIL with a CANCELLED line; a record
    // says CANCELLED, so a line can tell an interruption from a bad adapter.
    if (cancelled && !summary.passed && strcmp(status, "RESTORE FAIL") != 0)
        strcpy(status, "CANCELLED");
    DescribeFailure(summary, appState.autoMode, appState.configVerdict, status, detail,
                    sizeof detail);
    if (appState.autoMode)
        EmitConfig();
    EmitResult(status, summary.passed ? 0 : summary.d2xxStatus, detail);
    PostQuitMessage(0);
}

static void OnConfigDone()
{
    uint32_t verdict = appState.configVerdict;
    ConfigResultTexts texts = ConfigResultFor(verdict);
    AppendLog(texts.logLine);
    char status[24];
    ToUtf8(texts.status, status, sizeof status);
    if (verdict == CONFIG_NOT_TESTED && WorkerCancelSeen())
        strcpy(status, "CANCELLED");
    EmitConfig();
    char detail[96] = "";
    if (verdict != CONFIG_WRITABLE) {
        char label[32];
        ToUtf8(ConfigVerdictLabel(verdict), label, sizeof label);
        snprintf(detail, sizeof detail, "configuration %s", label);
    }
    EmitResult(status, 0, detail);
    PostQuitMessage(0);
}

static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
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
        Emit("H");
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
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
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

int RunCliChild(const CliOptions &o)
{
    parentOut = GetStdHandle(STD_OUTPUT_HANDLE);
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
    int device = FindAdapter(o.childLoc, o.childSerial);
    if (device < 0) {
        EmitResult("ERROR", 0, "adapter no longer attached at this port");
        return 0;
    }
    SetCliPickedDevice(device);
    HWND host = CreateHostWindow();
    appState.mainWindow = host;
    if (!host) {
        EmitResult("ERROR", 0, "unable to create the message window");
        return 0;
    }
    SetTimer(host, HEARTBEAT_TIMER, HEARTBEAT_MS, nullptr);
    Emit("H");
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
    return 0;
}
