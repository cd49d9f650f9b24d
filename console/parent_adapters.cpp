// The parent role's listing and choice of adapters: the driver bound (and
// recorded, when asked) and its adapters listed; `list`'s output; and for `test`
// the adapters the run takes (every FT232R, or every adapter with a named
// serial), those it leaves out with their reason, twins that cannot be told
// apart, and the identity signals the run's own adapters show before any test
// starts. Each chosen adapter gets a slot of the run (console/parent_run.h).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/shown_text.h"
#include "common/version.h"
#include "common/wtext.h"
#include "console/host.h"
#include "console/options.h"
#include "console/parent_adapters.h"
#include "console/parent_run.h"
#include "console/run_text.h"
#include "core/app_state.h"
#include "d2xx/d2xx_binding.h"
#include "d2xx/device_enum.h"
#include "d2xx/device_list.h"
#include "d2xx/device_match.h"
#include "d2xx/driver_recorder.h"
#include "records/db.h"
#include "records/io.h"
#include "records/record.h"
#include "records/record_files.h"
#include "records/say.h"
#include "report/signal_file.h"
#include "report/signals.h"

static void ParentLogSink(const wchar_t *text)
{
    ErrLineW(text);
}

// 0 when the driver is bound (and recorded, when asked) and the adapters listed
// into the listing; otherwise the exit code, after saying why.
int LoadAndEnumerate(const CliOptions &o, CliListing *listing)
{
    SetCliLogSink(nullptr);  // the load line is for the window's log, not for a line
    LoadD2xx();
    SetCliLogSink(ParentLogSink);
    if (!appState.d2xxModule) {
        ErrLine("velquor-cli: the driver library ftd2xx.dll was not found (install the adapter "
                "vendor's D2XX driver).");
        return CLI_EXIT_NOTHING_TESTED;
    }
    if (o.traceDir[0]) {
        wchar_t path[CLI_PATH_UNITS];
        size_t units = TraceCommandUnits(o);
        wchar_t *command = static_cast<wchar_t *>(malloc(units * sizeof(wchar_t)));
        char *traceCommand = static_cast<char *>(malloc(units * 3));
        listing->traceCommand = traceCommand;
        if (command && traceCommand) {
            FormatTraceCommand(o, command, units);
            ToUtf8(command, traceCommand, units * 3);
        }
        free(command);
        if (!command || !traceCommand || !TracePath(o, L"enumeration.vqtrace", path) ||
            !StartDriverRecording(path, "enumeration", traceCommand)) {
            ErrLine("velquor-cli: unable to write the driver trace enumeration.vqtrace in the "
                    "--driver-trace folder; nothing was tested.");
            return CLI_EXIT_USAGE;
        }
    }
    if (EnumerateDevicesUpTo(listing->listed, CLI_MAX_ADAPTERS, &listing->count,
                             &listing->driverCount, listing->skipped,
                             &listing->skippedCount) != ENUM_OK) {
        ErrLine("velquor-cli: device enumeration failed.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    return 0;
}

static void Station(char *buf, size_t cap);

void SayTooManyAdapters(uint32_t driverCount, const char *consequence)
{
    char line[300];
    snprintf(line, sizeof line,
             "velquor-cli: the driver lists %lu adapters, more than the %d velquor-cli takes in one "
             "run; %s",
             static_cast<unsigned long>(driverCount), CLI_MAX_ADAPTERS, consequence);
    ErrLine(line);
}

static void DescribeDevice(const DeviceEntry &d, CliRecord *r)
{
    r->port = d.locId;
    DriverTextToUtf8(d.serial, DEVICE_SERIAL_BYTES, r->serial, sizeof r->serial);
    DriverTextToUtf8(d.description, DEVICE_DESCRIPTION_BYTES, r->description,
                     sizeof r->description);
    r->chip[0] = r->vidPid[0] = '\0';
    if (AdapterHidden(d))
        return;  // the driver told neither chip nor ids: none are made up
    ToUtf8(ChipName(d.type), r->chip, sizeof r->chip);
    snprintf(r->vidPid, sizeof r->vidPid, "%04X:%04X", (d.id >> 16) & 0xFFFFu, d.id & 0xFFFFu);
}

void StartCliRecord(const CliOptions &o, const DeviceEntry &d, CliRecord *r)
{
    *r = CliRecord{};
    DescribeDevice(d, r);
    // Made now, so that the record carries it into every file and the database.
    MakeRecordId(r->recordId, sizeof r->recordId);
    if (o.station[0])
        ToUtf8(o.station, r->station, sizeof r->station);
    else
        Station(r->station, sizeof r->station);
    ToUtf8(o.lot, r->lot, sizeof r->lot);
    snprintf(r->toolVersion, sizeof r->toolVersion, "%s", VQ_VERSION_TEXT);
    ToUtf8(CliTestName(o), r->test, sizeof r->test);
    if (o.test != CLI_TEST_CONFIG) {  // a configuration test has no size or pattern
        r->size = o.size;
        ToUtf8(CliPatternName(o.pattern), r->pattern, sizeof r->pattern);
    }
    r->originalMaxPower = -1;
}

// A text from the adapter as a console line shows it (common/shown_text.h).
static void Shown(const char *text, char *buf, size_t cap)
{
    buf[0] = '\0';
    Utf8AppendShown(buf, cap, text);
}

int RunCliList(const CliOptions &o)
{
    static CliListing listing;
    int failed = LoadAndEnumerate(o, &listing);
    if (failed)
        return failed;
    const DeviceEntry *devices = listing.listed;
    const int32_t count = listing.count;
    const EnumSkipped *skipped = listing.skipped;
    const int32_t skippedCount = listing.skippedCount;
    if (count == 0)
        ErrLine("No FTDI device found.");
    else if (!o.json)
        OutText("INDEX  CHIP          SERIAL            VID:PID    PORT    DESCRIPTION\r\n");
    for (int32_t i = 0; i < count; i++) {
        CliRecord r = {};
        DescribeDevice(devices[i], &r);
        int inUse = AdapterInUse(devices[i]);
        char line[OUT_LINE_BYTES] = "";
        if (o.json) {
            // Records keep the driver's exact texts, escaped as JSON.
            char serial[200] = "", description[600] = "", chip[64] = "";
            AppendJsonString(serial, sizeof serial, r.serial);
            AppendJsonString(description, sizeof description, r.description);
            AppendJsonString(chip, sizeof chip, r.chip);
            snprintf(line, sizeof line,
                     "{\"index\":%lu,\"chip\":%s,\"serial\":%s,\"description\":%s,"
                     "\"vid_pid\":\"%s\",\"port\":\"0x%04X\",\"in_use\":%s}\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), chip, serial, description,
                     r.vidPid, r.port, inUse ? "true" : "false");
        } else {
            char serial[400], description[800];
            Shown(r.serial[0] ? r.serial : "-", serial, sizeof serial);
            Shown(r.description, description, sizeof description);
            if (inUse) {
                snprintf(description, sizeof description, "%s", "(in use by another program)");
                if (AdapterHidden(devices[i]))
                    snprintf(r.vidPid, sizeof r.vidPid, "-");
            }
            snprintf(line, sizeof line, "%-5lu  %-12s  %-16s  %-9s  0x%04X  %s\r\n",
                     static_cast<unsigned long>(devices[i].driverIndex), r.chip[0] ? r.chip : "-",
                     serial, r.vidPid, r.port, description);
        }
        OutText(line);
    }
    // A misbehaving driver may claim hundreds: the first few are named, the rest counted.
    for (int32_t k = 0; k < skippedCount; k++) {
        char line[200];
        if (k == SKIPPED_NAMED) {
            snprintf(line, sizeof line,
                     "velquor-cli: the driver gave no details for %ld more indices; they are not "
                     "shown.",
                     static_cast<long>(skippedCount - k));
            ErrLine(line);
            break;
        }
        snprintf(line, sizeof line,
                 "velquor-cli: the driver gave no details for index %lu (driver status %lu); it is "
                 "not shown.",
                 static_cast<unsigned long>(skipped[k].driverIndex),
                 static_cast<unsigned long>(skipped[k].status));
        ErrLine(line);
    }
    if (listing.driverCount > static_cast<uint32_t>(CLI_MAX_ADAPTERS)) {
        SayTooManyAdapters(listing.driverCount, "only the first are shown.");
        return CLI_EXIT_NOTHING_TESTED;
    }
    return CLI_EXIT_PASS;
}

// Adapters held by another program are listed without their texts: no serial
// can be matched to them, and they are tested by no one.
static bool AnyHidden(const DeviceEntry *devices, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        if (AdapterHidden(devices[i]))
            return true;
    }
    return false;
}

static void AddSlot(CliRun *run, const DeviceEntry &device, int inUse)
{
    if (run->slotCount >= MAX_CHILDREN)
        return;
    ChildSlot &slot = run->slots[run->slotCount++];
    slot.device = device;
    slot.inUse = inUse;
}

// An adapter the run does not test, named on standard error with the reason and
// kept for the summary line.
static void LeaveOut(CliRun *run, const char *chip, const char *serial, uint32_t port,
                     const char *reason)
{
    int &leftOutCount = run->leftOutCount;
    // The serial is the adapter's own text: shown with its control characters
    // visible, on this line and in the summary.
    if (leftOutCount < SKIPPED_NAMED * 4)  // the summary line counts them all
        ErrLine("velquor-cli: not tested: [0x%04X %s] %s: %s", port, Outside(serial[0] ? serial : "-"),
                Program(chip), Program(reason));
    else if (leftOutCount == SKIPPED_NAMED * 4)
        ErrLine("velquor-cli: more adapters are not tested; the summary line counts them all.");
    if (leftOutCount >= CLI_MAX_ADAPTERS)
        return;
    CliLeftOut &l = run->leftOut[leftOutCount++];
    snprintf(l.chip, sizeof l.chip, "%s", chip);
    Shown(serial, l.serial, sizeof l.serial);
    snprintf(l.reason, sizeof l.reason, "%s", reason);
}

static void LeaveOutDevice(CliRun *run, const DeviceEntry &d, const char *reason)
{
    char serial[96], chip[24];
    DriverTextToUtf8(d.serial, DEVICE_SERIAL_BYTES, serial, sizeof serial);
    ToUtf8(ChipName(d.type), chip, sizeof chip);
    LeaveOut(run, chip, serial, d.locId, reason);
}

// The indices the driver listed but gave no details for: never silently dropped.
static void LeaveOutSkipped(CliRun *run)
{
    const EnumSkipped *skipped = run->listing.skipped;
    for (int32_t k = 0; k < run->listing.skippedCount; k++) {
        char where[48], reason[96];
        snprintf(where, sizeof where, "at driver index %lu",
                 static_cast<unsigned long>(skipped[k].driverIndex));
        snprintf(reason, sizeof reason, "the driver gave no details (driver status %lu)",
                 static_cast<unsigned long>(skipped[k].status));
        LeaveOut(run, "adapter", where, 0, reason);
    }
}

int SelectAdapters(const CliOptions &o, CliRun *run)
{
    const DeviceEntry *devices = run->listing.listed;
    const int32_t count = run->listing.count;
    int &slotCount = run->slotCount;
    slotCount = 0;
    run->leftOutCount = 0;
    if (o.serialCount == 0) {
        // Every FT232R, and every adapter another program holds: that one may be
        // an FT232R too, and a run must not end as if it were not there.
        LeaveOutSkipped(run);
        for (int32_t i = 0; i < count; i++) {
            if (AdapterInUse(devices[i]) && (devices[i].type == FT_DEVICE_232R || AdapterHidden(devices[i])))
                AddSlot(run, devices[i], 1);
            else if (devices[i].type == FT_DEVICE_232R)
                AddSlot(run, devices[i], 0);
            else
                LeaveOutDevice(run, devices[i], "not an FT232R");
        }
        if (slotCount == 0)
            ErrLine("velquor-cli: no FT232R adapter is attached; nothing was tested.");
        return slotCount > 0;
    }
    // Every adapter carrying a named serial, whatever its chip; two adapters with
    // one serial on different ports are both tested. A --serial must be attached;
    // of a --serials-file's lot, the attached adapters are tested. An adapter
    // listed without its texts (held by another program) matches no serial.
    static wchar_t serials[CLI_MAX_ADAPTERS][DEVICE_SERIAL_BYTES + 1];
    static unsigned char found[CLI_MAX_SERIALS];
    for (int32_t i = 0; i < count; i++)
        ConvertDriverText(devices[i].serial, DEVICE_SERIAL_BYTES, serials[i], DEVICE_SERIAL_BYTES + 1);
    memset(found, 0, sizeof found);
    for (int32_t i = 0; i < count; i++) {
        if (AdapterHidden(devices[i]))
            continue;
        int wanted = 0;
        for (int s = 0; s < o.serialCount; s++) {
            if (wcscmp(serials[i], CliSerial(o, s)) == 0) {
                found[s] = 1;
                wanted = 1;
            }
        }
        if (wanted)
            AddSlot(run, devices[i], AdapterInUse(devices[i]));
    }
    int missing = 0;
    for (int s = 0; s < o.namedSerialCount; s++) {
        if (found[s])
            continue;
        char utf8[200];
        ToUtf8(CliSerial(o, s), utf8, sizeof utf8);
        if (AnyHidden(devices, count))
            ErrLine("velquor-cli: no attached adapter has serial %s; an adapter is in use by "
                    "another program, which lists it without its serial: it may be %s.",
                    Outside(utf8), Outside(utf8));
        else
            ErrLine("velquor-cli: no attached adapter has serial %s.", Outside(utf8));
        missing = 1;
    }
    if (missing) {
        // What is attached instead: a mistyped serial is seen at once. An
        // adapter another program holds is listed without its serial.
        static char shownSerials[CLI_MAX_ADAPTERS][DEVICE_SERIAL_BYTES * 4 + 8];
        static const char *attached[CLI_MAX_ADAPTERS];
        int attachedCount = 0;
        for (int32_t i = 0; i < count && attachedCount < CLI_MAX_ADAPTERS; i++) {
            char *shown = shownSerials[attachedCount];
            if (AdapterHidden(devices[i])) {
                snprintf(shown, sizeof shownSerials[0], "(in use by another program)");
            } else {
                char utf8[DEVICE_SERIAL_BYTES * 3 + 4];
                ToUtf8(serials[i], utf8, sizeof utf8);
                Shown(utf8, shown, sizeof shownSerials[0]);
            }
            attached[attachedCount++] = shown;
        }
        static char line[CLI_MAX_ADAPTERS * 24];
        FormatAttachedSerials(attached, attachedCount, line, sizeof line);
        WriteText(GetStdHandle(STD_ERROR_HANDLE), line);
        ErrLine("velquor-cli: nothing was tested.");
        return 0;
    }
    int fromFile = o.serialCount - o.namedSerialCount;
    if (fromFile > 0) {
        int attached = 0;
        for (int s = o.namedSerialCount; s < o.serialCount; s++)
            attached += found[s];
        char line[200];
        snprintf(line, sizeof line, "velquor-cli: %d of the %d serials of the --serials-file are attached.",
                 attached, fromFile);
        ErrLine(line);
        if (slotCount == 0)
            ErrLine("velquor-cli: no attached adapter has a serial of the --serials-file; nothing "
                    "was tested.");
    }
    return slotCount > 0;
}

// The identity signals this run's own adapters show (a serial on two of them,
// one on the known-shared list, an empty one), known before any test starts.
void AddRunIdentitySignals(CliRun *run)
{
    ChildSlot *slots = run->slots;
    const int slotCount = run->slotCount;
    KnownSerials known;
    LoadKnownSerialsBesideExe(&known);
    static CliRecord batch[MAX_CHILDREN];
    static int scratch[2 * MAX_CHILDREN];
    // Each slot is its own entry of the driver's list: twins (one serial, no
    // port reported) are two adapters here, as they are to the run.
    static int places[MAX_CHILDREN];
    for (int i = 0; i < slotCount; i++) {
        batch[i] = slots[i].record;
        places[i] = i;
    }
    AddIdentitySignals(batch, slotCount, &known, scratch, places);
    for (int i = 0; i < slotCount; i++) {
        slots[i].record.signalCount = batch[i].signalCount;
        memcpy(slots[i].record.signals, batch[i].signals, sizeof batch[i].signals);
    }
}

// Marks the twins among the chosen adapters: entries at one port with one serial,
// as hosts that report no location id list identical adapters. Each child gets
// its twin's driver index and where the twins sat; the driver keeps that order
// only while nothing is plugged or unplugged, so the list is taken once more here
// and twins whose layout moved between the two are not tested at all.
void MarkTwins(CliRun *run)
{
    const DeviceEntry *devices = run->listing.listed;
    const int32_t count = run->listing.count;
    bool anyTwins = false;
    for (int i = 0; i < run->slotCount; i++) {
        ChildSlot &slot = run->slots[i];
        slot.twins = TwinLayout{};
        if (slot.inUse)
            continue;
        static bool matches[CLI_MAX_ADAPTERS];
        for (int32_t k = 0; k < count; k++)
            matches[k] = SamePlaceAndSerial(devices[k], slot.device) && !AdapterHidden(devices[k]);
        slot.twins = LayoutOf(devices, count, matches);
        anyTwins |= slot.twins.count > 1;
    }
    if (!anyTwins)
        return;
    static DeviceEntry again[CLI_MAX_ADAPTERS];
    int32_t againCount = 0;
    uint32_t againDriverCount = 0;
    if (EnumerateDevicesUpTo(again, CLI_MAX_ADAPTERS, &againCount, &againDriverCount, nullptr,
                             nullptr) != ENUM_OK)
        againCount = -1;
    for (int i = 0; i < run->slotCount; i++) {
        ChildSlot &slot = run->slots[i];
        if (slot.twins.count <= 1)
            continue;
        static bool matches[CLI_MAX_ADAPTERS];
        for (int32_t k = 0; k < againCount; k++)
            matches[k] = SamePlaceAndSerial(again[k], slot.device) && !AdapterHidden(again[k]);
        TwinLayout now = againCount >= 0 ? LayoutOf(again, againCount, matches) : TwinLayout{};
        if (!SameLayout(now, slot.twins) || slot.twins.count > TWIN_MAX)
            slot.twins.listed = -1;  // refused below, with its twins
    }
}

static void Station(char *buf, size_t cap)
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        name[0] = L'\0';
    ToUtf8(name, buf, cap);
}
