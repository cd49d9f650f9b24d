// The virtual library's broken-driver directives: a device count that the bench
// does not hold, counts reported beyond what a call was asked for, and a slow
// EEPROM read. The program's own handling of them is tested in the window tests.
#include <cstring>

#include "tests/vdev/vdev_lib.h"

using VdevBadData = VdevTest;

TEST_F(VdevBadData, ListCountIsReportedWhateverTheBenchHolds)
{
    struct Case { const char *name; std::string scenario; DWORD count; } cases[] = {
        {"huge", "list-count 4000000000\nadapter\n", 4000000000u},
        {"largest", "list-count 0xFFFFFFFF\nadapter\n", 0xFFFFFFFFu},
        {"seventeen", "list-count 17\nadapter\n", 17u},
    };
    int caseNo = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.scenario, "_" + std::to_string(caseNo++));
        DWORD count = 0;
        ASSERT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&count));
        EXPECT_EQ(c.count, count);
        DWORD flags, type, id, loc;
        char serial[32], description[96];
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OK, lib.api.FT_GetDeviceInfoDetail(0, &flags, &type, &id, &loc, serial, description, &h));
        // The one adapter is all there is behind the claim.
        EXPECT_EQ(FT_DEVICE_NOT_FOUND,
                  lib.api.FT_GetDeviceInfoDetail(1, &flags, &type, &id, &loc, serial, description, &h));
        EXPECT_EQ(FT_DEVICE_NOT_FOUND, lib.api.FT_Open(1, &h));
        EXPECT_TRUE(ContractBreaches(bench).empty());
        Unload();
    }
}

TEST_F(VdevBadData, OverFaultsClaimMoreThanAskedButStoreNoMore)
{
    Start("speed instant\n"
          "fault FT_Write over call 1 bytes 5000\n"
          "fault FT_GetQueueStatus over call 2 bytes 4294967295\n"
          "fault FT_GetQueueStatus over call 3\n"
          "fault FT_Read over call 1\n"
          "fault FT_Read over call 2 bytes 4000000000\n");
    FT_HANDLE h = OpenConfigured(0, 115200, 2);
    uint8_t out[400];
    for (int i = 0; i < 400; i++)
        out[i] = static_cast<uint8_t>(i);
    DWORD written = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, out, 400, &written));
    EXPECT_EQ(5400u, written);
    EXPECT_EQ(400u, Queued(h)) << "call 1: the true queue; every byte went on the line";
    EXPECT_EQ(0xFFFFFFFFu, Queued(h)) << "call 2 saturates";
    EXPECT_EQ(401u, Queued(h)) << "call 3: one more than queued";

    // Each read sits in a larger buffer whose tail must stay untouched.
    uint8_t in[100 + 16];
    std::memset(in, 0x5A, sizeof in);
    DWORD got = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, in, 100, &got));
    EXPECT_EQ(101u, got);
    EXPECT_EQ(0, std::memcmp(in, out, 100));
    for (size_t i = 100; i < sizeof in; i++)
        ASSERT_EQ(0x5A, in[i]) << i;
    std::memset(in, 0x5A, sizeof in);
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, in, 100, &got));
    EXPECT_EQ(4000000100u, got);
    EXPECT_EQ(0, std::memcmp(in, out + 100, 100));
    for (size_t i = 100; i < sizeof in; i++)
        ASSERT_EQ(0x5A, in[i]) << i;
    EXPECT_EQ(200u, Queued(h)) << "only what was really read left the queue";
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, in, 100, &got));
    EXPECT_EQ(100u, got) << "later calls are honest";
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));

    std::vector<TraceCall> writes = CallsNamed(bench, "FT_Write");
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("5400", TraceValue(writes[0].outputs, "written"));
    std::vector<TraceCall> reads = CallsNamed(bench, "FT_Read");
    ASSERT_EQ(3u, reads.size());
    EXPECT_EQ("101", TraceValue(reads[0].outputs, "read"));
    EXPECT_TRUE(ContractBreaches(bench).empty());
}

TEST_F(VdevBadData, OverIsRefusedWhereItMeansNothing)
{
    Start("fault FT_Open over call 1\nfault FT_Purge over call 1\nfault FT_Read short call 1\n");
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OK, lib.api.FT_Open(0, &h)) << "the refused line does not apply";
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    std::vector<std::string> breaches = ContractBreaches(bench);
    ASSERT_EQ(3u, breaches.size());
    for (const std::string &b : breaches)
        EXPECT_NE(std::string::npos, b.find("not understood")) << b;
}

TEST_F(VdevBadData, EepromReadTakesItsConfiguredTime)
{
    Start("adapter\n  eeprom-read-ms 300\n");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    FT_PROGRAM_DATA d = {};
    char m[64], mi[32], de[128], sn[64];
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    d.Manufacturer = m, d.ManufacturerId = mi, d.Description = de, d.SerialNumber = sn;
    LONGLONG start = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, &d));
    EXPECT_GE(MsSince(start), 290.0);
    EXPECT_EQ(90, d.MaxPower);
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
}
