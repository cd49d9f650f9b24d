// The child role: one adapter's test, hosted the way the window hosts it, without
// a window: the worker's notices come through console/child_notices.cpp, and
// this process turns each into a line to the parent. Nothing here
// loads the window system, which at dozens of adapters started at once would
// cost each more than its test; the end of the Windows session is held off for
// it by velquor-cli, through the session guard they share. The child finds
// its adapter by location id and serial in its own enumeration, and cancels its
// test when the parent asks or is gone, the way closing the window does: the
// probe is never left between its test write and the restore read-back.
//
// The parent is told at once what it needs to finish a change this process can
// no longer finish: the first configuration read, whole, and when a change
// begins and ends (sent from the worker's own thread before its first write).
// The heartbeat carries the number of driver calls that have returned, so the
// parent tells a process stuck inside the driver from a living one. After its
// result this process keeps its record until the parent says it is stored. A
// parent that is gone is noticed by the end of its input; this process then
// finishes as for a cancel and writes the record to the run's files itself (the
// one the parent handed over, where no file holds it yet, else its own), and
// gives up a worker stuck inside the driver (console/child_stall.cpp). The
// lines themselves are written by console/child_lines.cpp. What the process
// holds is one record, ChildProcess (console/child_internal.h), which
// RunCliChild owns and hands to whatever needs it.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "common/wtext.h"
#include "configtest/config_review.h"
#include "configtest/config_test.h"
#include "console/child_internal.h"
#include "console/host.h"
#include "console/protocol.h"
#include "console/run_text.h"
#include "console/session_guard.h"
#include "core/app_state.h"
#include "core/front_end.h"
#include "core/messages.h"
#include "core/platform.h"
#include "core/worker_link.h"
#include "d2xx/call_progress.h"
#include "d2xx/d2xx_binding.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_match.h"
#include "d2xx/driver_recorder.h"
#include "records/io.h"
#include "records/record.h"
#include "records/verdict.h"
#include "speedtest/clock_fit.h"
#include "speedtest/patterns.h"
#include "speedtest/speed_results.h"
#include "speedtest/speed_test.h"

enum : DWORD { GUARD_RETRY_MS = 50 };

static const char kGoneDetail[] = "adapter no longer attached at this port";

// The process the driver's and the worker link's hooks below reach (NoteOpen,
// GuardedChange, NoteRestoreWait): they are plain functions the core calls with
// no context of their own, so RunChildTest sets this once, before installing
// them and before the worker exists.
static ChildProcess *hooked;

// The test's opens of its adapter, through the driver's own FT_Open: the first
// one's status is noted.
static FT_STATUS WINAPI NoteOpen(int deviceNumber, FT_HANDLE *handle)
{
    ChildProcess *child = hooked;
    FT_STATUS status = child->driverOpen(deviceNumber, handle);
    uint32_t unseen = CHILD_OPEN_NOT_SEEN;
    child->firstOpenStatus.compare_exchange_strong(unseen, static_cast<uint32_t>(status));
    return status;
}

static int OpenRefusedInUse(const ChildProcess *child)
{
    return child->firstOpenStatus.load() == FT_DEVICE_NOT_OPENED;
}

// The configuration review of this run's probe, against the adapter's listing.
static ConfigReview ChildReview(const ChildProcess *child)
{
    int picked = child->pickedDevice;
    uint32_t listed = picked >= 0 && picked < MAX_DEVICES ? appState.devices[picked].id : 0;
    return UnpackConfigReview(appState.configReview, listed);
}

// One S line per configuration finding: each is a signal in the record.
static void EmitSignals(ChildProcess *child)
{
    ConfigReview review = ChildReview(child);
    char signal[96];
    for (int k = 0; FormatConfigFinding(review, k, nullptr, 0, signal, sizeof signal); k++) {
        AddCliSignal(&child->record, signal);
        Emit(child, {CLI_LINE_SIGNAL, signal});
    }
}

// The detail of a pass the review turned into CHECK CONFIG.
static const char kInvertedDetail[] = "configuration: TXD and RXD inverted";

// The adapter was never tested: no configuration label (one may have been sent
// while the test ended), and the refusal's status.
static void EmitNotTestedInUse(ChildProcess *child)
{
    child->record.config[0] = '\0';
    child->record.originalMaxPower = -1;
    Emit(child, {CLI_LINE_CONFIG, "", ""});
    EmitResult(child, CliVerdictText(CLI_VERDICT_ERROR), FT_DEVICE_NOT_OPENED, kCliInUseDetail);
    EndChildNotices(child);
}

// The progress line, from the live record as it stands, four times a second:
// the parent shows progress a few times a second, so this process does not take
// the worker's notice of every chunk (see LaunchWorker): at dozens of adapters
// under test at once, waking for each one costs the station more than the line.
static void EmitProgress(ChildProcess *child)
{
    if (!appState.workerThread || !appState.busy)
        return;
    AcquireSRWLockShared(&appState.statsLock);
    TestStats s = appState.stats;
    ReleaseSRWLockShared(&appState.statsLock);
    if (s.baud == 0)
        return;  // no chunk has gone out yet (the probe has its own line)
    char pattern[24];
    ToUtf8(PatternName(static_cast<uint32_t>(s.pattern)), pattern, sizeof pattern);
    // The share of the whole test, not of the pattern run under way: a line
    // engineer reads how far the adapter is, the stage says where.
    int percent = OverallPercent(appState.autoMode, s.baud, s.pattern, appState.patternSelection,
                                 s.txBytes, s.testSize);
    char stage[48], number[24];
    snprintf(stage, sizeof stage, "%luM %s", static_cast<unsigned long>(s.baud / 1000000), pattern);
    snprintf(number, sizeof number, "%d", percent);
    Emit(child, {CLI_LINE_PROGRESS, stage, number});
}

static void OnBaudDone(ChildProcess *child, const BaudFigures *f)
{
    int s = CliBaudSlot(f->baud);
    if (s >= 0) {
        CliBaudFigures &b = child->record.bauds[s];
        b.tested = 1;
        b.tx = f->txBytes;
        b.rx = f->rxBytes;
        b.mismatches = f->mismatches;
        b.timeouts = f->timeouts;
        b.elapsedMs = f->elapsedMs;
        b.throughput = b.elapsedMs ? b.rx * 1000 / b.elapsedMs : 0;
    }
    const uint64_t values[6] = {f->baud,       f->txBytes,  f->rxBytes,
                                f->mismatches, f->timeouts, f->elapsedMs};
    char text[6][24];
    for (int i = 0; i < 6; i++)
        snprintf(text[i], sizeof text[i], "%llu", static_cast<unsigned long long>(values[i]));
    Emit(child, {CLI_LINE_BAUD, text[0], text[1], text[2], text[3], text[4], text[5]});
}

static void EndWorker()
{
    if (appState.workerThread) {
        WaitForSingleObject(appState.workerThread, INFINITE);
        CloseHandle(appState.workerThread);
        appState.workerThread = nullptr;
    }
}

// Why the word probe called the configuration FIXED / SUSPECT, or "".
static const char *WordsReason(const ChildProcess *child, uint32_t verdict)
{
    static char why[200];
    why[0] = '\0';
    if (verdict == CONFIG_FIXED_SUSPECT)
        FormatWordDetail(child->words, why, sizeof why);
    return why;
}

static void OnSpeedDone(ChildProcess *child)
{
    AcquireSRWLockShared(&appState.statsLock);
    TestStats summary = appState.stats;
    ReleaseSRWLockShared(&appState.statsLock);
    int cancelled = WorkerCancelSeen();
    SpeedVerdict verdict = ChooseSpeedVerdict(appState.autoMode, summary.passed, cancelled,
                                              appState.configVerdict);
    uint32_t findings = ConfigFindings(ChildReview(child));
    verdict = ReviewedSpeedVerdict(verdict, appState.autoMode, findings);
    int32_t clockPpm = appState.clockErrorPpm;
    verdict = ClockReviewedSpeedVerdict(verdict, appState.autoMode, clockPpm);
    AppendLog(verdict.logLine);
    if (OpenRefusedInUse(child)) {
        EmitNotTestedInUse(child);
        return;
    }
    EmitClock(child, clockPpm);
    char status[24], detail[256];
    ToUtf8(verdict.status, status, sizeof status);
    // The window shows a cancelled test as FAIL with a CANCELLED line; a record
    // says CANCELLED, so a line can tell an interruption from a bad adapter.
    if (cancelled && !summary.passed && !CliVerdictIs(status, CLI_VERDICT_RESTORE_FAIL))
        strcpy(status, CliVerdictText(CLI_VERDICT_CANCELLED));
    DescribeFailure(summary, appState.autoMode, appState.configVerdict, status, detail,
                    sizeof detail);
    if (appState.autoMode)
        AddConfigReason(detail, sizeof detail, WordsReason(child, appState.configVerdict));
    if (!detail[0] && CliVerdictIs(status, CLI_VERDICT_CHECK_CONFIG) && ConfigFindingsOverrulePass(findings))
        snprintf(detail, sizeof detail, "%s", kInvertedDetail);
    // A clock beyond the limit is what failed an otherwise clean run: it names
    // the failure before a configuration label would.
    if (ClockErrorFails(clockPpm))
        FormatClockDetail(clockPpm, detail, sizeof detail);
    // A cancelled test stopped where it was: an offset or a time-out cut short
    // by the cancel says nothing about the adapter.
    if (CliVerdictIs(status, CLI_VERDICT_CANCELLED))
        snprintf(detail, sizeof detail, "cancelled");
    if (appState.autoMode) {
        EmitConfig(child);
        EmitSignals(child);
    }
    // The failing driver status: the speed runs', else (AUTO) the probe's.
    uint32_t failStatus = summary.passed ? 0 : summary.d2xxStatus;
    if (failStatus == 0 && appState.autoMode && !CliVerdictIs(status, CLI_VERDICT_PASS))
        failStatus = appState.configFailStatus;
    EmitResult(child, status, failStatus, detail);
    EndChildNotices(child);
}

static void OnConfigDone(ChildProcess *child)
{
    uint32_t verdict = appState.configVerdict;
    uint32_t findings = ConfigFindings(ChildReview(child));
    ConfigResultTexts texts = ReviewedConfigResult(verdict, findings);
    AppendLog(texts.logLine);
    if (OpenRefusedInUse(child)) {
        EmitNotTestedInUse(child);
        return;
    }
    char status[24];
    ToUtf8(texts.status, status, sizeof status);
    if (verdict == CONFIG_NOT_TESTED && WorkerCancelSeen())
        strcpy(status, CliVerdictText(CLI_VERDICT_CANCELLED));
    EmitConfig(child);
    EmitSignals(child);
    char detail[256] = "";
    if (CliVerdictIs(status, CLI_VERDICT_CANCELLED)) {
        snprintf(detail, sizeof detail, "cancelled");
    } else if (verdict == CONFIG_WRITABLE && ConfigFindingsOverrulePass(findings)) {
        snprintf(detail, sizeof detail, "%s", kInvertedDetail);
    } else if (verdict != CONFIG_WRITABLE) {
        char label[32];
        ToUtf8(ConfigVerdictLabel(verdict), label, sizeof label);
        snprintf(detail, sizeof detail, "configuration %s", label);
        AddConfigReason(detail, sizeof detail, WordsReason(child, verdict));
    }
    EmitResult(child, status, verdict == CONFIG_WRITABLE ? 0 : appState.configFailStatus.load(),
               detail);
    EndChildNotices(child);
}

// ---- The worker's notices, as console/child_notices.cpp hands them over ----

static void HandleSentNotice(ChildProcess *child, UINT message, const void *data)
{
    switch (message) {
    case WM_APP_CONFIG_ORIGINAL:
        EmitOriginal(child, static_cast<const EepromImage *>(data));
        break;
    case WM_APP_CONFIG_WORDS:
        // Sent before the first word write (the pair for the parent) and at the
        // end (what was seen).
        child->words = *static_cast<const WordProbeRecord *>(data);
        if (!child->words.writeIssued && child->words.evenWord)
            EmitWords(child, &child->words);
        else if (child->words.writeIssued && WordRestoreConfirmed(child->words))
            Emit(child, {CLI_LINE_WORDS});  // the pair is back: nothing of it for the parent to put back
        break;
    case WM_APP_LOG:
        AppendLog(static_cast<const wchar_t *>(data));
        break;
    case WM_APP_BAUD_DONE:
        OnBaudDone(child, static_cast<const BaudFigures *>(data));
        break;
    default:
        break;
    }
}

static void HandlePostedNotice(ChildProcess *child, UINT message)
{
    // The worker posts its completion last: waited for before the lock is taken,
    // as its last send may still be under way.
    if (message == WM_APP_SPEED_DONE || message == WM_APP_CONFIG_DONE)
        EndWorker();
    LockNotices(child);
    switch (message) {
    case WM_APP_CONFIG_LABEL:
        EmitConfig(child);
        break;
    case WM_APP_SPEED_DONE:
        OnSpeedDone(child);
        break;
    case WM_APP_CONFIG_DONE:
        OnConfigDone(child);
        break;
    default:
        break;  // a change's begin and end reach the parent from the worker itself
    }
    UnlockNotices(child);
}

// On the worker's thread, inside the change gate. The change is counted in the
// session guard before the parent is told and before the first write, and
// uncounted once the parent knows it has ended. While the session's end is
// agreed no change may begin: the worker waits until the session goes on (if it
// ends, this process ends with the adapter untouched), unless the test is
// cancelled meanwhile. Without a guard nobody would hold the session's end off,
// so no change begins at all.
static int GuardedChange(int inFlight, int originalConfirmed)
{
    ChildProcess *child = hooked;
    if (!inFlight) {
        NoteChangeEnded(child, originalConfirmed);
        EmitChange(child, 0, originalConfirmed);
        if (child->guard)
            GuardLeaveChange(child->guard, child->guardSlot);
        return 1;
    }
    if (!child->guard) {
        WorkerLog(L"No session guard from velquor-cli: the configuration is not changed.");
        return 0;
    }
    while (!GuardEnterChange(child->guard, child->guardSlot)) {
        if (WorkerCancelSeen())
            return 0;
        Sleep(GUARD_RETRY_MS);
    }
    EmitChange(child, 1, 0);
    return 1;
}

// The console's notice while the process outlives its test only to finish a
// restore: a line to the parent (when it still listens) and to the log file.
static void NoteRestoreWait(int waiting)
{
    if (!waiting)
        return;
    LockNotices(hooked);  // the worker may be logging too
    AppendLog(L"Still restoring the adapter's configuration; this test ends when the restore "
              L"ends. Do not unplug the adapter.");
    UnlockNotices(hooked);
}

// The same inputs the window's launch stores before the worker exists.
static HANDLE LaunchWorker(ChildProcess *child, const CliOptions &o, int device)
{
    appState.configOriginalMaxPower = -1;
    appState.configWords = EEPROM_WORDS_NONE;
    memset(&child->words, 0, sizeof child->words);
    appState.configVerdict = CONFIG_NOT_TESTED;
    appState.configReview = 0;
    appState.configFailStatus = 0;
    if (o.test != CLI_TEST_SPEED)
        Emit(child, {CLI_LINE_PROGRESS, "configuration probe", "0"});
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
    // Marked as posted and never cleared: the worker then posts no notice per
    // chunk, and the progress timer reads the live record instead.
    appState.statsPosted = 1;
    AppendLog(SpeedStartLine(autoFlag));
    appState.busy = 1;
    return PlatformCreateThread(SpeedTestWorker);
}

// The adapter this child was started for, in a fresh enumeration: 0, or -1 with
// *detail saying why none can be tested. It is the entry at its port with its
// serial; twins (the parent listed several such entries) are told apart by the
// driver index the parent saw, as long as the list keeps the parent's layout. An
// adapter is never tested in place of another. The console lists more adapters
// than the window's list holds: the one found becomes the only entry of this
// process's list, with its driver index.
static int FindAdapter(const CliOptions &o, const char **detail)
{
    *detail = kGoneDetail;
    static DeviceEntry found[CLI_MAX_ADAPTERS];
    static bool matches[CLI_MAX_ADAPTERS];
    int32_t count = 0;
    uint32_t driverCount = 0;
    appState.deviceCount = 0;
    if (EnumerateDevicesUpTo(found, CLI_MAX_ADAPTERS, &count, &driverCount, nullptr, nullptr) !=
        ENUM_OK)
        return -1;
    for (int32_t i = 0; i < count; i++) {
        wchar_t listed[DEVICE_SERIAL_BYTES + 1];
        ConvertDriverText(found[i].serial, DEVICE_SERIAL_BYTES, listed, DEVICE_SERIAL_BYTES + 1);
        matches[i] = found[i].locId == o.childLoc && wcscmp(listed, o.childSerial) == 0 &&
                     !AdapterHidden(found[i]);
    }
    TwinLayout meant = {};
    meant.listed = count;
    meant.count = 1;
    if (o.childTwinsGiven)
        meant = o.childTwins;
    ListedMatch why = LISTED_GONE;
    int position = FindPickedAdapter(found, count, matches, meant, o.childIndex, &why);
    if (why == LISTED_TWINS_UNSTABLE)
        *detail = kCliTwinsDetail;
    if (position < 0)
        return -1;
    appState.devices[0] = found[position];
    appState.deviceCount = 1;
    return 0;
}

// With --driver-trace the parent sends the run's command as the first line of
// standard input (it may hold a lot's serials: too long for a command line).
// Read before the parent is watched for a cancel; a CANCEL sent right behind it
// counts all the same. Returns a heap text, or null.
static char *ReadTraceCommand()
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    size_t cap = 4096, used = 0;
    char *text = static_cast<char *>(malloc(cap));
    while (text) {
        if (used + 1024 > cap) {
            char *grown = static_cast<char *>(realloc(text, cap * 2));
            if (!grown)
                break;
            text = grown;
            cap *= 2;
        }
        DWORD got = 0;
        if (!in || in == INVALID_HANDLE_VALUE ||
            !ReadFile(in, text + used, static_cast<DWORD>(cap - used - 1), &got, nullptr) || got == 0)
            break;
        used += got;
        text[used] = '\0';
        char *end = strchr(text, '\n');
        if (end) {
            *end = '\0';
            if (strstr(end + 1, "CANCEL")) {
                appState.cancelRequested = 1;
                appState.closing = 1;
            }
            return text;
        }
    }
    if (text)
        text[used < cap ? used : cap - 1] = '\0';
    return text;
}

static void RunChildTest(ChildProcess *child, const CliOptions &o);

int RunCliChild(const CliOptions &o)
{
    // The process's one record. Static, not on this stack: the parent's watcher
    // and a worker given up inside the driver may still reach it after this
    // returns, until the process ends.
    static ChildProcess child;
    PrepareParentWatch(&child);
    RunChildTest(&child, o);
    return EndWithParent(&child, o);
}

static void RunChildTest(ChildProcess *child, const CliOptions &o)
{
    hooked = child;
    child->parentOut = GetStdHandle(STD_OUTPUT_HANDLE);
    // Until the adapter is found, its record names it as the parent gave it.
    CliRecord &own = child->record;
    DeviceEntry given = {};
    StartCliRecord(o, given, &own);
    own.port = o.childLoc;
    ToUtf8(o.childSerial, own.serial, sizeof own.serial);
    ToUtf8(o.childLog, own.log, sizeof own.log);
    if (o.childLog[0]) {
        child->logFile = OpenAppend(o.childLog);
        if (child->logFile != INVALID_HANDLE_VALUE)
            WriteLogHeader(child, o);
    }
    char *traceCommand = o.traceDir[0] ? ReadTraceCommand() : nullptr;
    StartChildLog(child);
    // Before the parent is watched: a parent gone early needs it too.
    child->guard = OpenSessionGuard(o.childGuard);
    child->guardSlot = static_cast<int>(o.childGuardSlot);
    WatchParentInput(child);

    LoadD2xx();
    if (!appState.d2xxModule) {
        free(traceCommand);
        EmitResult(child, CliVerdictText(CLI_VERDICT_ERROR), 0, "driver library ftd2xx.dll not found");
        return;
    }
    if (o.traceDir[0]) {
        // A trace that cannot be written leaves the test as it is: the log says so.
        if (!StartDriverRecording(o.traceDir, "child", traceCommand ? traceCommand : ""))
            AppendLog(L"The driver trace file could not be written; this test is not recorded.");
    }
    free(traceCommand);  // the header holds its own copy
    StartDriverCallCount();
    const char *notFound = nullptr;
    int device = FindAdapter(o, &notFound);
    if (device < 0) {
        EmitResult(child, CliVerdictText(CLI_VERDICT_ERROR), 0, notFound);
        return;
    }
    child->driverOpen = appState.d2xx.FT_Open;
    if (child->driverOpen)
        appState.d2xx.FT_Open = NoteOpen;
    SetCliPickedDevice(device);
    StartCliRecord(o, appState.devices[device], &own);
    ToUtf8(o.childLog, own.log, sizeof own.log);
    child->pickedDevice = device;
    static const ChildNoticeHandlers handlers = {HandleSentNotice, HandlePostedNotice, EmitProgress,
                                                 WorkerHangsUnwatched};
    if (!StartChildNotices(child, &handlers)) {
        EmitResult(child, CliVerdictText(CLI_VERDICT_ERROR), 0,
                   "unable to create the worker's notice event");
        return;
    }
    EmitHeartbeat(child);
    SetEepromChangeHook(GuardedChange);
    appState.workerThread = LaunchWorker(child, o, device);
    if (!appState.workerThread) {
        appState.busy = 0;
        EmitResult(child, CliVerdictText(CLI_VERDICT_ERROR), 0, "unable to create the worker thread");
        return;
    }
    if (RunChildNotices(child))
        GiveUpHungWorker(child);
    WaitForWorkerBeforeExit(NoteRestoreWait);
}
