// Adapters that leave the bus (after a given call, or some time after their
// first open) and come back, adapters held by another program, and a library
// that writes a longer configuration record than asked.
#include "tests/vdev/vdev_lib.h"

#include <cstring>
#include <vector>

using VdevUnplug = VdevTest;

namespace {

// Pairs FT_PROGRAM_DATA with the text buffers its string pointers refer to, so an EEPROM read has
// somewhere to put the four strings. A default copy would still point into the source's buffers,
// so the source would have to outlive it.
struct Record {
    FT_PROGRAM_DATA data;
    char manufacturer[64], manufacturerId[32], description[128], serialNumber[64];
    Record()
    {
        // The wipe has to come first, because it clears the whole object, including the header and
        // the pointers set below. It also leaves Signature1 at zero, which D2XX expects alongside
        // an all-ones Signature2.
        std::memset(this, 0, sizeof *this);
        data.Signature2 = 0xFFFFFFFF;
        data.Version = 2;
        data.Manufacturer = manufacturer;
        data.ManufacturerId = manufacturerId;
        data.Description = description;
        data.SerialNumber = serialNumber;
    }
};

// The index refers to the list built by the last FT_CreateDeviceInfoList, so callers run ListCount
// first. Serial and flags start out zeroed, so a failed call that writes nothing yields an empty
// string; the caller learns of the failure through status.
std::string SerialAt(const VdevLib &lib, DWORD index, FT_STATUS *status, DWORD *flags = nullptr)
{
    DWORD f = 0, type, id, loc;
    char serial[32] = {}, description[96];
    FT_HANDLE h = nullptr;
    *status = lib.api.FT_GetDeviceInfoDetail(index, &f, &type, &id, &loc, serial, description, &h);
    if (flags)
        *flags = f;
    return serial;
}

DWORD ListCount(const VdevLib &lib)
{
    // Starts at a count no scenario here can produce, so a call that leaves it unwritten can't
    // pass for a real answer, least of all for an expected 0.
    DWORD n = 999;
    EXPECT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&n));
    return n;
}

}  // namespace

TEST_F(VdevUnplug, AfterItsNthCallEveryCallButCloseFails)
{
    // Adapters 1 and 3 go after different calls: 1 after its second FT_Write, 3 after its first
    // FT_EE_Program. All four are opened up front because list indexes shift once an adapter
    // leaves.
    Start("speed instant\n"
          "adapter\n"
          "adapter\n  unplug after FT_Write 2\n"
          "adapter\n"
          "adapter\n  unplug after FT_EE_Program 1\n");
    std::vector<FT_HANDLE> h(4);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(FT_OK, lib.api.FT_Open(i, &h[i]));
    uint8_t data[16] = {1, 2, 3};
    DWORD n = 0;
    EXPECT_EQ(FT_OK, lib.api.FT_Write(h[1], data, 16, &n));
    EXPECT_EQ(FT_OK, lib.api.FT_Write(h[1], data, 16, &n)) << "the second write answers before the unplug";
    // A program that answered before the unplug took effect.
    Record r;
    // Reading first fills the record with the current contents, so the program below changes only
    // MaxPower.
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h[3], &r.data));
    r.data.MaxPower = 140;
    EXPECT_EQ(FT_OK, lib.api.FT_EE_Program(h[3], &r.data));
    EXPECT_EQ(140, PersistedMaxPower(bench, 3));

    // Every call on the dead handles fails with 4.
    for (int i : {1, 3}) {
        SCOPED_TRACE("adapter " + std::to_string(i));
        FT_HANDLE d = h[i];
        // A sentinel: the failed FT_GetQueueStatus must leave the caller's variable as it was.
        DWORD q = 77;
        uint8_t in[16];
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_Write(d, data, 16, &n));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_Read(d, in, 16, &n));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_GetQueueStatus(d, &q));
        EXPECT_EQ(77u, q);
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_SetBaudRate(d, 115200));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_SetLatencyTimer(d, 2));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_Purge(d, FT_PURGE_RX));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_SetRts(d));
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_EE_Read(d, &r.data));
        // Differs from the 140 stored earlier, so the check after the loop would notice if a
        // failed program still reached the EEPROM.
        r.data.MaxPower = 200;
        EXPECT_EQ(FT_IO_ERROR, lib.api.FT_EE_Program(d, &r.data));
        // Closing still works and frees the handle.
        EXPECT_EQ(FT_OK, lib.api.FT_Close(d));
        // The status changes from FT_IO_ERROR to FT_INVALID_HANDLE, which tells a released handle
        // from one that is open but whose adapter is gone.
        EXPECT_EQ(FT_INVALID_HANDLE, lib.api.FT_Close(d));
    }
    EXPECT_EQ(140, PersistedMaxPower(bench, 3));
    EXPECT_TRUE(RtsLevels(bench).empty());

    // Enumeration no longer lists them; the one behind them moves up.
    EXPECT_EQ(2u, ListCount(lib));
    FT_STATUS s = 99;
    EXPECT_EQ("VQ000001", SerialAt(lib, 0, &s));
    EXPECT_EQ("VQ000003", SerialAt(lib, 1, &s));
    SerialAt(lib, 2, &s);
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, s);
    FT_HANDLE none = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, lib.api.FT_Open(2, &none));

    // The adapters still attached are untouched.
    EXPECT_EQ(FT_OK, lib.api.FT_Write(h[0], data, 16, &n));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h[0]));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h[2]));
    // Trace markers keep the adapter's position in the scenario, unlike list indexes, which close
    // up after an unplug.
    EXPECT_EQ((std::vector<std::string>{"adapter=1", "adapter=3"}), TraceMarkers(bench, "UNPLUG"));
    EXPECT_TRUE(TraceMarkers(bench, "REPLUG").empty());
    EXPECT_TRUE(AllHandlesClosed(bench));
}

TEST_F(VdevUnplug, UnplugByTheClockAndReplugWithTheSameIdentityAndEeprom)
{
    Start("adapter\n  serial VQPLUG\n  loc 0x2222\n  unplug at-ms 300\n  replug-ms 3000\n");
    // Taken before the open that starts the unplug clock, so measured times can only come out
    // longer than the adapter's own, and the lower bounds below hold.
    LONGLONG t0 = NowTicks();
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    Record r;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, &r.data));
    r.data.MaxPower = 123;
    // r.data.Manufacturer points at this buffer, so the new text goes out with the program call.
    std::strcpy(r.manufacturer, "ACME");
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, &r.data));

    double unpluggedAt = -1;
    DWORD q = 0;
    EXPECT_TRUE(WaitUntil([&] {
        // Any status but FT_OK ends the wait; the exact error on this handle is checked after the
        // replug.
        if (lib.api.FT_GetQueueStatus(h, &q) == FT_OK)
            return false;
        unpluggedAt = MsSince(t0);
        return true;
    }, 10000)) << "never unplugged";
    EXPECT_GE(unpluggedAt, 300.0);
    EXPECT_EQ(0u, ListCount(lib)) << "gone from the list while unplugged";
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, lib.api.FT_Open(0, &again));

    double backAt = -1;
    EXPECT_TRUE(WaitUntil([&] {
        if (ListCount(lib) != 1)
            return false;
        backAt = MsSince(t0);
        return true;
    }, 20000)) << "never came back";
    // 300 ms until the unplug plus 3000 ms away gives 3300 ms as the earliest return.
    EXPECT_GE(backAt, 3300.0);
    FT_STATUS s = 99;
    EXPECT_EQ("VQPLUG", SerialAt(lib, 0, &s));
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &again));
    // The old handle has not been closed yet, so its value must not be given out again.
    EXPECT_NE(h, again);
    Record back;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(again, &back.data));
    EXPECT_EQ(123, back.data.MaxPower);
    EXPECT_STREQ("ACME", back.manufacturer);
    // The old handle stays dead after the replug, until it is closed.
    EXPECT_EQ(FT_IO_ERROR, lib.api.FT_GetQueueStatus(h, &q));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    EXPECT_EQ(FT_OK, lib.api.FT_GetQueueStatus(again, &q));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(again));

    std::vector<TraceCall> opens = CallsNamed(bench, "FT_Open");
    // The three are the first open, the one refused while unplugged and the one after the replug,
    // so opens[2] shows the location surviving the replug.
    ASSERT_EQ(3u, opens.size());
    EXPECT_EQ("0x2222", TraceValue(opens[2].reached, "loc"));
    EXPECT_EQ((std::vector<std::string>{"adapter=0"}), TraceMarkers(bench, "UNPLUG"));
    EXPECT_EQ((std::vector<std::string>{"adapter=0"}), TraceMarkers(bench, "REPLUG"));
    EXPECT_TRUE(AllHandlesClosed(bench));
}

TEST_F(VdevUnplug, CallsUnderWayWhenTheAdapterGoesFailAndChangeNothing)
{
    // Programming takes 1500 ms but the adapter leaves at 300 ms, so the unplug falls inside the
    // FT_EE_Program call. Adapter 1 is still there afterwards because its clock starts at its own
    // first open.
    Start("adapter\n  unplug at-ms 300\n  eeprom-ms 1500\n"
          "adapter\n  loopback open\n  unplug at-ms 300\n");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    Record r;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, &r.data));
    r.data.MaxPower = 150;
    EXPECT_EQ(FT_IO_ERROR, lib.api.FT_EE_Program(h, &r.data)) << "the unplug cut the program";
    EXPECT_EQ(90, PersistedMaxPower(bench, 0));
    EXPECT_TRUE(EepromAsInitial(bench, 0));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));

    // A read waiting for bytes that will never come ends with the unplug, long
    // before its timeout.
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));  // adapter 1 now sits at index 0
    ASSERT_EQ(FT_OK, lib.api.FT_SetTimeouts(h, 20000, 500));
    uint8_t in[8];
    DWORD got = 55;
    LONGLONG t0 = NowTicks();
    EXPECT_EQ(FT_IO_ERROR, lib.api.FT_Read(h, in, 8, &got));
    EXPECT_EQ(55u, got);
    // The read timeout is 20000 ms, so ending before 15000 ms shows that the unplug ended the
    // read; the margin allows for a slow machine.
    EXPECT_LT(MsSince(t0), 15000.0);
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    EXPECT_EQ(0u, ListCount(lib));
}

TEST_F(VdevUnplug, BusyAdapterIsListedButRefusesToOpen)
{
    Start("adapter\n  busy\nadapter\n");
    EXPECT_EQ(2u, ListCount(lib));
    // Listed as the driver lists an adapter another program holds: open, and
    // nothing else told. Its neighbour is listed in full.
    for (DWORD index : {0u, 1u}) {
        SCOPED_TRACE(index);
        DWORD flags = 77, type = 77, id = 77, loc = 77;
        char serial[32], description[96];
        // Filled with non-zero bytes so that the zero checks below prove the call cleared the
        // buffers.
        std::memset(serial, 'x', sizeof serial);
        std::memset(description, 'x', sizeof description);
        FT_HANDLE unused = reinterpret_cast<FT_HANDLE>(1);
        ASSERT_EQ(FT_OK, lib.api.FT_GetDeviceInfoDetail(index, &flags, &type, &id, &loc, serial,
                                                        description, &unused));
        EXPECT_EQ(nullptr, unused);
        if (index == 0) {
            EXPECT_EQ(1u, flags & 1u) << "shown as open (by the other program)";
            EXPECT_EQ(0u, type);
            EXPECT_EQ(0u, id);
            EXPECT_EQ(0u, loc);
            // Compares all 32 bytes rather than stopping at the first terminator, so leftover 'x'
            // bytes after an empty string would fail.
            EXPECT_EQ(std::string(32, '\0'), std::string(serial, 32));
            EXPECT_EQ(std::string(96, '\0'), std::string(description, 96));
        } else {
            EXPECT_EQ(0u, flags & 1u);
            EXPECT_EQ(5u, type);
            // The vendor id 0x0403 is in the high half and the product id 0x6001 in the low half.
            EXPECT_EQ(0x04036001u, id);
            EXPECT_EQ(0x1012u, loc);
            EXPECT_STREQ("VQ000002", serial);
        }
    }
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, lib.api.FT_Open(0, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, lib.api.FT_Open(0, &h)) << "still held";
    ASSERT_EQ(FT_OK, lib.api.FT_Open(1, &h));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    // One marker for each of the two refused opens; listing the busy adapter and opening its
    // neighbour add none.
    EXPECT_EQ((std::vector<std::string>{"adapter=0", "adapter=0"}), TraceMarkers(bench, "BUSY"));
}

TEST_F(VdevUnplug, LongRecordReadWritesPastTheVersion2Record)
{
    struct Case {
        const char *scenario;
        // With 104 the loop below expects no byte past the record to change. With 176 it expects
        // bytes 104 to 175 to be overwritten, 72 in all, and 176 to 255 to keep their fill.
        size_t writtenTo;  // first byte past the record left alone
    } cases[] = {{"adapter\n", 104}, {"ee-read-long\nadapter\n", 176}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        // Each pass gets its own suffix, \"_0\" then \"_1\", and ends with Unload, so the next
        // scenario starts with a freshly loaded library.
        Start(c.scenario, "_" + std::to_string(n++));
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
        Record r;
        uint8_t block[256];
        std::memset(block, 0x5A, sizeof block);
        // Brings over the header and the string pointers. These still aim at r's buffers, so r
        // must stay alive through the read.
        std::memcpy(block, &r.data, sizeof r.data);
        ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, reinterpret_cast<FT_PROGRAM_DATA *>(block)));
        for (size_t i = 104; i < sizeof block; i++)
            ASSERT_EQ(i < c.writtenTo ? 0xA5 : 0x5A, block[i]) << "byte " << i;
        EXPECT_EQ(90, reinterpret_cast<FT_PROGRAM_DATA *>(block)->MaxPower);
        EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
        Unload();
    }
}
