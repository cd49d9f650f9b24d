// The texts the device list and the information panel show for one adapter. No
// window or driver call here: every text is built from a DeviceEntry alone, in a
// caller's fixed buffer, with bounded appends.
#include "common/d2xx_abi.h"
#include "common/shown_text.h"
#include "common/wtext.h"
#include "d2xx/device_list.h"
#include "d2xx/device_match.h"

static const wchar_t kInUseName[] = L"(in use by another program)";

const wchar_t *ChipName(uint32_t type)
{
    switch (type) {
    case FT_DEVICE_232R:
        return L"FT232R";
    case FT_DEVICE_2232H:
        return L"FT2232H";
    case FT_DEVICE_4232H:
        return L"FT4232H";
    case FT_DEVICE_232H:
        return L"FT232H";
    case FT_DEVICE_X_SERIES:
        return L"FT-X Series";
    default:
        return L"FTDI device";
    }
}

// The driver's two texts in UTF-16. The conversion reads no further than the
// entry's own buffers, whether or not the driver left a NUL inside them.
struct DeviceTexts {
    wchar_t description[DEVICE_DESCRIPTION_UNITS];
    wchar_t serial[DEVICE_SERIAL_UNITS];
};

static void ConvertEntryTexts(const DeviceEntry &entry, DeviceTexts *texts)
{
    ConvertDriverText(entry.description, sizeof entry.description, texts->description,
                      DEVICE_DESCRIPTION_UNITS);
    ConvertDriverText(entry.serial, sizeof entry.serial, texts->serial, DEVICE_SERIAL_UNITS);
}

void BuildDeviceItemText(const DeviceEntry &entry, wchar_t *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    buf[0] = L'\0';
    DeviceTexts texts;
    ConvertEntryTexts(entry, &texts);
    // The driver tells nothing of an adapter another program holds; the entry is
    // named for what it is, with its serial number if one was given after all.
    if (AdapterInUse(entry)) {
        TextAppend(buf, cap, kInUseName);
        if (texts.serial[0]) {
            TextAppend(buf, cap, L"  [");
            TextAppendShown(buf, cap, texts.serial);
            TextAppend(buf, cap, L"]");
        }
        return;
    }
    if (texts.description[0])
        TextAppendShown(buf, cap, texts.description);
    else
        TextAppend(buf, cap, L"FTDI");
    TextAppend(buf, cap, L"  [");
    TextAppendShown(buf, cap, texts.serial);
    TextAppend(buf, cap, L"]");
}

void BuildDeviceInfoText(const DeviceEntry &entry, wchar_t *buf, size_t cap)
{
    if (!buf || cap == 0)
        return;
    buf[0] = L'\0';
    DeviceTexts texts;
    ConvertEntryTexts(entry, &texts);
    if (AdapterInUse(entry)) {
        TextAppend(buf, cap, L"Device: ");
        TextAppend(buf, cap, kInUseName);
        if (texts.serial[0]) {
            TextAppend(buf, cap, L"\r\nSerial: ");
            TextAppendShown(buf, cap, texts.serial);
        }
        TextAppend(buf, cap, L"\r\nClose that program, then press Refresh.\r\nD2XX: Ready");
        return;
    }
    TextAppend(buf, cap, L"Device: ");
    TextAppend(buf, cap, ChipName(entry.type));
    TextAppend(buf, cap, L"\r\nDescription: ");
    TextAppendShown(buf, cap, texts.description);
    TextAppend(buf, cap, L"\r\nSerial: ");
    TextAppendShown(buf, cap, texts.serial);
    TextAppend(buf, cap, L"\r\nVID:PID: ");
    TextAppendHex(buf, cap, entry.id >> 16, 4);
    TextAppend(buf, cap, L":");
    TextAppendHex(buf, cap, entry.id & 0xFFFFu, 4);
    TextAppend(buf, cap, L"\r\nD2XX: Ready");
}

uint32_t DeviceQueryCount(uint32_t driverCount)
{
    // The list holds MAX_DEVICES entries; a larger count, even an absurd one from
    // a misbehaving driver, only means the first MAX_DEVICES indices are asked.
    return driverCount > MAX_DEVICES ? static_cast<uint32_t>(MAX_DEVICES) : driverCount;
}
