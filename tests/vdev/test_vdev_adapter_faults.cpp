// Faults declared inside an adapter block, counted and applied per adapter, next
// to the global ones; a bench of 16 adapters that each have their own wiring,
// EEPROM mode and faults.
#include "tests/vdev/vdev_lib.h"

#include <cstdio>
#include <vector>

using VdevAdapterFaults = VdevTest;

namespace {

FT_STATUS Detail(const VdevLib &lib, DWORD index)
{
    DWORD flags, type, id, loc;
    char serial[32], description[96];
    FT_HANDLE h = nullptr;
    return lib.api.FT_GetDeviceInfoDetail(index, &flags, &type, &id, &loc, serial, description, &h);
}

}  // namespace

TEST_F(VdevAdapterFaults, AdapterFaultsCountOnlyThatAdaptersCalls)
{
    // Adapter 1's second open and its details from the second on fail; adapter 0
    // has none. The relist after the first list swaps their indexes: the counts
    // follow the adapter, not the index.
    Start("relist after 1 order 1 0\n"
          "adapter\n"
          "adapter\n"
          "  fault FT_Open call 2 status 3\n"
          "  fault FT_GetDeviceInfoDetail from 2 status 18\n"
          "  fault FT_SetBaudRate call 1 status 7\n"
          "fault FT_SetBaudRate call 3 status 4\n");  // unindented: global again
    EXPECT_EQ(FT_OK, Detail(lib, 0));
    EXPECT_EQ(FT_OK, Detail(lib, 0));
    EXPECT_EQ(FT_OK, Detail(lib, 1)) << "adapter 1's first detail";
    EXPECT_EQ(18u, Detail(lib, 1)) << "adapter 1's second detail";
    FT_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &a));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(a));
    ASSERT_EQ(FT_OK, lib.api.FT_Open(1, &b)) << "adapter 1's first open";
    EXPECT_EQ(FT_OK, lib.api.FT_Close(b));

    DWORD n = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&n));  // adapter 1 now sits at index 0
    EXPECT_EQ(18u, Detail(lib, 0));
    EXPECT_EQ(FT_OK, Detail(lib, 1));
    EXPECT_EQ(FT_OK, lib.api.FT_Open(1, &a)) << "adapter 0's second open";
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, lib.api.FT_Open(0, &b)) << "adapter 1's second open";
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &b)) << "adapter 1's third open";

    // Baud rate: adapter 1's first call fails with 7; the third call of the
    // process fails with 4 whichever adapter makes it.
    EXPECT_EQ(FT_OK, lib.api.FT_SetBaudRate(a, 9600));
    EXPECT_EQ(7u, lib.api.FT_SetBaudRate(b, 9600));
    EXPECT_EQ(4u, lib.api.FT_SetBaudRate(a, 9600));
    EXPECT_EQ(FT_OK, lib.api.FT_SetBaudRate(b, 9600));
    lib.api.FT_Close(a);
    lib.api.FT_Close(b);

    EXPECT_EQ((std::vector<std::string>{"adapter=1 entry=FT_GetDeviceInfoDetail call=2",
                                        "adapter=1 entry=FT_GetDeviceInfoDetail call=3",
                                        "adapter=1 entry=FT_Open call=2",
                                        "adapter=1 entry=FT_SetBaudRate call=1"}),
              TraceMarkers(bench, "FAULT"));
    EXPECT_TRUE(ContractBreaches(bench).empty());
}

TEST_F(VdevAdapterFaults, SixteenAdaptersEachWithTheirOwnWiringEepromAndFaults)
{
    const int N = 16;
    const char *wirings[] = {"wired", "open", "corrupt 3", "drop 2"};
    const char *modes[] = {"writable", "fixed", "refuse 12"};
    std::string scenario = "speed instant\nfault FT_SetBaudRate call 5 status 7\n";
    for (int i = 0; i < N; i++) {
        char block[256];
        std::snprintf(block, sizeof block,
                      "adapter\n  loopback %s\n  eeprom %s\n"
                      "  fault FT_Write call %d status 4\n  fault FT_Purge call 2 status %d\n",
                      wirings[i % 4], modes[i % 3], i % 3 + 1, 100 + i);
        scenario += block;
    }
    Start(scenario);
    DWORD count = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&count));
    ASSERT_EQ(static_cast<DWORD>(N), count);
    std::vector<FT_HANDLE> h(N);
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(FT_OK, lib.api.FT_Open(i, &h[i])) << i;
        EXPECT_EQ(i == 4 ? 7u : 0u, lib.api.FT_SetBaudRate(h[i], 115200)) << "baud of adapter " << i;
        EXPECT_EQ(FT_OK, lib.api.FT_Purge(h[i], FT_PURGE_RX | FT_PURGE_TX)) << i;
    }

    // Three rounds of 8-byte writes, one adapter after the other: each adapter's
    // own write number i % 3 + 1 fails.
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int round = 1; round <= 3; round++) {
        for (int i = 0; i < N; i++) {
            DWORD written = 99;
            FT_STATUS want = round == i % 3 + 1 ? 4u : 0u;
            EXPECT_EQ(want, lib.api.FT_Write(h[i], const_cast<uint8_t *>(data), 8, &written))
                << "adapter " << i << " round " << round;
            EXPECT_EQ(want == FT_OK ? 8u : 99u, written);
        }
    }
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE("adapter " + std::to_string(i));
        // Two writes of 8 went onto the line: offsets 0..15.
        std::vector<uint8_t> want;
        for (int k = 0; k < 16; k++) {
            uint8_t v = data[k % 8];
            if (i % 4 == 1)
                continue;  // open: nothing comes back
            if (i % 4 == 2 && k == 3)
                v = static_cast<uint8_t>(v ^ 0xFF);
            if (i % 4 == 3 && k == 2)
                continue;
            want.push_back(v);
        }
        std::vector<uint8_t> got(32, 0);
        DWORD n = 0;
        ASSERT_EQ(FT_OK, lib.api.FT_Read(h[i], got.data(), 32, &n));
        got.resize(n);
        EXPECT_EQ(want, got);

        // The EEPROM answers in the adapter's own mode.
        FT_PROGRAM_DATA d = {};
        char m[64], mi[32], de[128], sn[64];
        d.Signature2 = 0xFFFFFFFF;
        d.Version = 2;
        d.Manufacturer = m, d.ManufacturerId = mi, d.Description = de, d.SerialNumber = sn;
        ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h[i], &d));
        d.MaxPower = static_cast<WORD>(200 + i);
        EXPECT_EQ(i % 3 == 2 ? 12u : 0u, lib.api.FT_EE_Program(h[i], &d));
        ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h[i], &d));
        EXPECT_EQ(i % 3 == 0 ? 200 + i : 90, d.MaxPower);
        EXPECT_EQ(i % 3 == 0 ? 200 + i : 90, PersistedMaxPower(bench, i));

        EXPECT_EQ(static_cast<FT_STATUS>(100 + i), lib.api.FT_Purge(h[i], FT_PURGE_RX)) << "its second purge";
        EXPECT_EQ(FT_OK, lib.api.FT_Close(h[i]));
    }
    EXPECT_EQ(static_cast<size_t>(2 * N), TraceMarkers(bench, "FAULT").size());
    EXPECT_TRUE(ContractBreaches(bench).empty());
    EXPECT_TRUE(AllHandlesClosed(bench));
}
