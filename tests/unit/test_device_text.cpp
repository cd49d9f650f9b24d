// The texts of the device list and the information panel, and the driver count
// as the number of indices to ask: pure functions, called with plain entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "d2xx/device_list.h"

static DeviceEntry MakeEntry(uint32_t type, uint32_t id, const char *serial, const char *description)
{
    DeviceEntry e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.id = id;
    std::strncpy(e.serial, serial, sizeof e.serial - 1);
    std::strncpy(e.description, description, sizeof e.description - 1);
    return e;
}

static std::wstring ItemText(const DeviceEntry &e, size_t cap = DEVICE_ITEM_CAP)
{
    wchar_t buf[DEVICE_ITEM_CAP];
    std::wmemset(buf, L'#', DEVICE_ITEM_CAP);
    BuildDeviceItemText(e, buf, cap);
    return buf;
}

static std::wstring InfoText(const DeviceEntry &e, size_t cap = DEVICE_INFO_CAP)
{
    wchar_t buf[DEVICE_INFO_CAP];
    std::wmemset(buf, L'#', DEVICE_INFO_CAP);
    BuildDeviceInfoText(e, buf, cap);
    return buf;
}

TEST(DeviceText, ChipNameForEveryTypeCode)
{
    struct Case { uint32_t type; const wchar_t *name; } cases[] = {
        {0, L"FTDI device"}, {1, L"FTDI device"}, {2, L"FTDI device"}, {3, L"FTDI device"},
        {4, L"FTDI device"}, {5, L"FT232R"},      {6, L"FT2232H"},     {7, L"FT4232H"},
        {8, L"FT232H"},      {9, L"FT-X Series"}, {10, L"FTDI device"}, {0xFFFFFFFFu, L"FTDI device"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name, ChipName(c.type)) << "type " << c.type;
}

TEST(DeviceText, ListItemShowsDescriptionAndSerialWithFtdiForAnEmptyDescription)
{
    struct Case { const char *serial; const char *description; const wchar_t *item; } cases[] = {
        {"VQ000001", "Virtual FT232R (genuine)", L"Virtual FT232R (genuine)  [VQ000001]"},
        {"A1B2", "", L"FTDI  [A1B2]"},
        {"", "USB <-> Serial", L"USB <-> Serial  []"},
        {"", "", L"FTDI  []"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::wstring(c.item), ItemText(MakeEntry(5, 0x04036001, c.serial, c.description)));
}

TEST(DeviceText, InformationTextForTypesAndIds)
{
    struct Case { uint32_t type; uint32_t id; const char *serial; const char *description; const wchar_t *text; } cases[] = {
        {5, 0x04036001, "VQ000001", "Virtual FT232R (genuine)",
         L"Device: FT232R\r\nDescription: Virtual FT232R (genuine)\r\nSerial: VQ000001\r\n"
         L"VID:PID: 0403:6001\r\nD2XX: Ready"},
        // Four digits on each side, leading zeros kept, upper case.
        {9, 0x0000ABCD, "X1", "FT230X Basic UART",
         L"Device: FT-X Series\r\nDescription: FT230X Basic UART\r\nSerial: X1\r\n"
         L"VID:PID: 0000:ABCD\r\nD2XX: Ready"},
        {4, 0xFFFF000A, "S", "D",
         L"Device: FTDI device\r\nDescription: D\r\nSerial: S\r\nVID:PID: FFFF:000A\r\nD2XX: Ready"},
        // No "FTDI" stand-in here, unlike the list item: the line ends after its label.
        {6, 0x04036010, "", "",
         L"Device: FT2232H\r\nDescription: \r\nSerial: \r\nVID:PID: 0403:6010\r\nD2XX: Ready"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::wstring(c.text), InfoText(MakeEntry(c.type, c.id, c.serial, c.description)));
}

TEST(DeviceText, DriverTextsFillingTheirWholeBuffersAreReadNoFurther)
{
    // The serial is followed by the description in the entry, and the description
    // by driverIndex: a conversion that ran on past an unterminated buffer would
    // show those bytes.
    DeviceEntry e;
    std::memset(&e, 0, sizeof e);
    e.type = 5;
    e.id = 0x04036001;
    std::memset(e.serial, 'S', sizeof e.serial);
    std::memset(e.description, 'D', sizeof e.description);
    e.driverIndex = 0x41414141;  // "AAAA"

    std::wstring serial(32, L'S');
    std::wstring description(95, L'D');  // the 96th unit is always the terminator
    EXPECT_EQ(description + L"  [" + serial + L"]", ItemText(e));
    EXPECT_EQ(L"Device: FT232R\r\nDescription: " + description + L"\r\nSerial: " + serial +
                  L"\r\nVID:PID: 0403:6001\r\nD2XX: Ready",
              InfoText(e));

    // An unterminated serial next to a short description.
    std::strcpy(e.description, "Desc");
    EXPECT_EQ(L"Desc  [" + serial + L"]", ItemText(e));
}

TEST(DeviceText, TextsAreCutAtTheBufferAndStayTerminated)
{
    DeviceEntry e = MakeEntry(5, 0x04036001, "VQ000001", "Virtual FT232R (genuine)");
    EXPECT_EQ(std::wstring(L"Virtual F"), ItemText(e, 10));
    EXPECT_EQ(std::wstring(L"Device: FT232R\r\nDe"), InfoText(e, 19));
    EXPECT_EQ(std::wstring(), ItemText(e, 1));
    // cap 0 writes nothing at all.
    wchar_t untouched[2] = {L'#', L'#'};
    BuildDeviceItemText(e, untouched, 0);
    BuildDeviceInfoText(e, untouched, 0);
    EXPECT_EQ(L'#', untouched[0]);
}

TEST(DeviceText, DriverCountIsUsedAsAtMostSixteen)
{
    struct Case { uint32_t driverCount; uint32_t queried; } cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {15, 15}, {16, 16}, {17, 16}, {20, 16},
        {0x7FFFFFFFu, 16}, {0x80000000u, 16}, {0xFFFFFFFFu, 16},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.queried, DeviceQueryCount(c.driverCount)) << "count " << c.driverCount;
}
