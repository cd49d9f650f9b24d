// The EEPROM MaxPower write probe, on a worker thread: read, write back with
// MaxPower moved by 2 mA, read back, write the first read back again, read that.
// Every step is logged through synchronous sends; nothing here takes heap memory.
// Once the test write has succeeded, the restore write always follows before the
// probe returns, and the shutdown gate is held over that span.
#include <cstring>

#include "common/wtext.h"
#include "configtest/config_test.h"
#include "core/app_state.h"
#include "core/worker_link.h"

static const wchar_t kUnsupportedLine[] = L"CONFIG TEST: unsupported device type (FT232R required).";
static const wchar_t kUnavailableLine[] =
    L"CONFIG TEST: FT_EE_Read / FT_EE_Program unavailable in this D2XX DLL.";
static const wchar_t kInvalidReadbackLine[] =
    L"CONFIG TEST: invalid MaxPower readback (>500 mA); write test aborted.";
static const wchar_t kWriteBlockedLine[] =
    L"CONFIG FIXED / SUSPECT CLONE: write was blocked or unsupported by the device.";

void LogStatusLine(const wchar_t *prefix, uint64_t value)
{
    wchar_t line[CONFIG_LOG_LINE_UNITS];
    FormatStatusLine(prefix, value, line, CONFIG_LOG_LINE_UNITS);
    WorkerLog(line);
}

// The request header every record handed to the driver carries: version 2 keeps
// the library from touching anything past the 232R group, i.e. past our record.
static void SetRequestHeader(FT_PROGRAM_DATA *data)
{
    data->Signature1 = 0x00000000u;
    data->Signature2 = 0xFFFFFFFFu;
    data->Version = 2;
}

static void AimStrings(FT_PROGRAM_DATA *data, EepromImage *image)
{
    data->Manufacturer = image->manufacturer;
    data->ManufacturerId = image->manufacturerId;
    data->Description = image->description;
    data->SerialNumber = image->serialNumber;
}

static void PrepareImage(EepromImage *image)
{
    memset(image, 0, sizeof(*image));
    SetRequestHeader(&image->data);
    AimStrings(&image->data, image);
}

static FT_STATUS ReadImage(FT_HANDLE handle, EepromImage *image)
{
    PrepareImage(image);
    return appState.d2xx.FT_EE_Read(handle, &image->data);
}

static int IsProbeableDevice(int32_t deviceIndex)
{
    int32_t count = appState.deviceCount;
    if (deviceIndex < 0 || deviceIndex >= count || deviceIndex >= MAX_DEVICES)
        return 0;
    return appState.devices[deviceIndex].type == FT_DEVICE_232R;
}

// Steps from the first read to the backup. Returns 0 and logs the reason when
// nothing may be written; the record is set up when it returns 1.
static int ReadOriginal(FT_HANDLE handle, EepromImage *first, FT_PROGRAM_DATA *backup,
                        ConfigVerdict *verdict)
{
    FT_STATUS s = ReadImage(handle, first);
    if (s != FT_OK) {
        LogStatusLine(L"CONFIG initial read D2XX status: ", s);
        *verdict = CONFIG_READ_FAILED;
        return 0;
    }
    // Both writes hand these strings back to the driver, which reads them up to
    // their NUL: a driver that filled a buffer to the brim must not make it read
    // on into the next buffer.
    first->manufacturer[sizeof(first->manufacturer) - 1] = '\0';
    first->manufacturerId[sizeof(first->manufacturerId) - 1] = '\0';
    first->description[sizeof(first->description) - 1] = '\0';
    first->serialNumber[sizeof(first->serialNumber) - 1] = '\0';
    *backup = first->data;
    // The header and the string pointers are our request, not adapter data: keep
    // them as we set them whatever the read left there.
    SetRequestHeader(backup);
    AimStrings(backup, first);
    if (backup->MaxPower > CONFIG_MAX_POWER_LIMIT) {
        WorkerLog(kInvalidReadbackLine);
        *verdict = CONFIG_VERIFY_FAILED;
        return 0;
    }
    return 1;
}

// From the test write to the restore read-back; the adapter may hold the probe
// value anywhere inside, so the shutdown gate stays closed for the whole span.
static void ChangeAndRestore(FT_HANDLE handle, const FT_PROGRAM_DATA &backup, ConfigProbeRecord *rec)
{
    FT_PROGRAM_DATA probe = backup;
    probe.MaxPower = rec->probeMaxPower;

    EnterEepromChange();
    FT_STATUS w = appState.d2xx.FT_EE_Program(handle, &probe);
    rec->testWriteOk = (w == FT_OK);
    if (w != FT_OK) {
        // Refused: nothing changed, so there is nothing to put back.
        LeaveEepromChange();
        LogStatusLine(L"CONFIG test-write D2XX status: ", w);
        rec->restoreWriteOk = 1;
        rec->restoreReadOk = 1;
        rec->restoredMaxPower = rec->originalMaxPower;
        return;
    }
    LogStatusLine(L"CONFIG test-write D2XX status: ", w);

    EepromImage probeBack;
    FT_STATUS s = ReadImage(handle, &probeBack);
    if (s == FT_OK) {
        rec->probeReadOk = 1;
        rec->probeReadbackMaxPower = probeBack.data.MaxPower;
        LogStatusLine(L"CONFIG probe readback MaxPower: ", rec->probeReadbackMaxPower);
    } else {
        LogStatusLine(L"CONFIG probe-read D2XX status: ", s);
    }

    // The driver takes a non-const record; write from a copy so the backup itself
    // stays exactly as first read.
    FT_PROGRAM_DATA restore = backup;
    FT_STATUS r = appState.d2xx.FT_EE_Program(handle, &restore);
    rec->restoreWriteOk = (r == FT_OK);
    if (r != FT_OK) {
        LeaveEepromChange();
        LogStatusLine(L"CONFIG restore-write D2XX status: ", r);
        return;
    }
    LogStatusLine(L"CONFIG restore-write D2XX status: ", r);

    EepromImage restoreBack;
    s = ReadImage(handle, &restoreBack);
    LeaveEepromChange();
    if (s == FT_OK) {
        rec->restoreReadOk = 1;
        rec->restoredMaxPower = restoreBack.data.MaxPower;
        LogStatusLine(L"CONFIG restored MaxPower readback: ", rec->restoredMaxPower);
    } else {
        LogStatusLine(L"CONFIG restore-read D2XX status: ", s);
    }
}

ConfigVerdict RunConfigWriteProbe(FT_HANDLE handle, int32_t deviceIndex)
{
    if (!IsProbeableDevice(deviceIndex)) {
        WorkerLog(kUnsupportedLine);
        return CONFIG_UNSUPPORTED;
    }
    if (!appState.d2xx.FT_EE_Read || !appState.d2xx.FT_EE_Program) {
        WorkerLog(kUnavailableLine);
        return CONFIG_UNSUPPORTED;
    }

    EepromImage first;
    FT_PROGRAM_DATA backup;
    ConfigVerdict verdict = CONFIG_READ_FAILED;
    if (!ReadOriginal(handle, &first, &backup, &verdict))
        return verdict;

    uint16_t m = backup.MaxPower;
    uint16_t p = ProbeMaxPowerValue(m);
    appState.configOriginalMaxPower = m;
    LogStatusLine(L"CONFIG original MaxPower: ", m);
    LogStatusLine(L"CONFIG temporary MaxPower probe: ", p);
    ConfigProbeRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.initialReadOk = 1;
    rec.probeMaxPower = p;
    rec.originalMaxPower = m;

    ChangeAndRestore(handle, backup, &rec);
    verdict = ClassifyConfigProbe(rec);
    if (rec.testWriteOk != 1) {
        WorkerLog(kWriteBlockedLine);
        return verdict;
    }
    WorkerLog(ProbeClosingLine(verdict));
    return verdict;
}
