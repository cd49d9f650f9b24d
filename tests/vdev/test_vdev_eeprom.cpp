// The configuration EEPROM of the virtual adapters: record and string bounds,
// record checks, the write modes, persistence in the state file across unload
// and reload.
#include "tests/vdev/vdev_lib.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const uint8_t GUARD = 0xA5;
const size_t GUARD_BYTES = 64;

// A version-2 record followed by a guard region, and four string buffers of the
// program's sizes, each followed by a guard region too.
struct GuardedImage {
    uint8_t block[sizeof(FT_PROGRAM_DATA) + GUARD_BYTES];
    char manufacturer[64 + GUARD_BYTES];
    char manufacturerId[32 + GUARD_BYTES];
    char description[128 + GUARD_BYTES];
    char serialNumber[64 + GUARD_BYTES];

    FT_PROGRAM_DATA *data() { return reinterpret_cast<FT_PROGRAM_DATA *>(block); }
};

void Prepare(GuardedImage *img)
{
    std::memset(img, GUARD, sizeof *img);
    std::memset(img->block, 0, sizeof(FT_PROGRAM_DATA));
    FT_PROGRAM_DATA *d = img->data();
    d->Signature1 = 0x00000000;
    d->Signature2 = 0xFFFFFFFF;
    d->Version = 2;
    d->Manufacturer = img->manufacturer;
    d->ManufacturerId = img->manufacturerId;
    d->Description = img->description;
    d->SerialNumber = img->serialNumber;
}

// First offset in [from, to) that is not GUARD, or -1.
long Dirty(const void *p, size_t from, size_t to)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = from; i < to; i++)
        if (b[i] != GUARD)
            return static_cast<long>(i);
    return -1;
}

void ExpectGuardsIntact(const GuardedImage &img)
{
    EXPECT_EQ(-1, Dirty(img.block, sizeof(FT_PROGRAM_DATA), sizeof img.block)) << "record guard";
    EXPECT_EQ(-1, Dirty(img.manufacturer, 64, sizeof img.manufacturer)) << "manufacturer guard";
    EXPECT_EQ(-1, Dirty(img.manufacturerId, 32, sizeof img.manufacturerId)) << "manufacturer id guard";
    EXPECT_EQ(-1, Dirty(img.description, 128, sizeof img.description)) << "description guard";
    EXPECT_EQ(-1, Dirty(img.serialNumber, 64, sizeof img.serialNumber)) << "serial guard";
}

}  // namespace

class VdevEeprom : public VdevTest {
protected:
    FT_HANDLE OpenAdapter(int index)
    {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OK, lib.api.FT_Open(index, &h));
        return h;
    }
    // Reads into a fresh image; returns the status, *maxPower the value read (or -1).
    FT_STATUS Read(FT_HANDLE h, GuardedImage *img, int *maxPower)
    {
        Prepare(img);
        FT_STATUS s = lib.api.FT_EE_Read(h, img->data());
        *maxPower = s == FT_OK ? img->data()->MaxPower : -1;
        return s;
    }
};

TEST_F(VdevEeprom, ReadFillsTheRecordAndStringsWithinBounds)
{
    Start("adapter\n  id 0403:6001\n  maxpower 120\n  serial VQ123\n  description Bench unit\n"
          "adapter\n  eeprom-strings long\n");
    FT_HANDLE h = OpenAdapter(0);
    GuardedImage img;
    int mp = 0;
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    FT_PROGRAM_DATA *d = img.data();
    EXPECT_EQ(120, mp);
    EXPECT_EQ(0x0403, d->VendorId);
    EXPECT_EQ(0x6001, d->ProductId);
    EXPECT_EQ(0u, d->Signature1);
    EXPECT_EQ(0xFFFFFFFFu, d->Signature2);
    EXPECT_EQ(2u, d->Version);
    EXPECT_EQ(img.manufacturer, d->Manufacturer) << "string pointers stay the caller's";
    EXPECT_EQ(img.serialNumber, d->SerialNumber);
    EXPECT_STREQ("FTDI", img.manufacturer);
    EXPECT_STREQ("FT", img.manufacturerId);
    EXPECT_STREQ("Bench unit", img.description);
    EXPECT_STREQ("VQ123", img.serialNumber);
    ExpectGuardsIntact(img);
    lib.api.FT_Close(h);

    // Strings longer than every buffer: cut to size - 1 and terminated, no overrun.
    h = OpenAdapter(1);
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_EQ(std::string(63, 'M'), std::string(img.manufacturer));
    EXPECT_EQ(std::string(31, 'I'), std::string(img.manufacturerId));
    EXPECT_EQ(std::string(127, 'D'), std::string(img.description));
    EXPECT_EQ(std::string(63, 'S'), std::string(img.serialNumber));
    ExpectGuardsIntact(img);
    lib.api.FT_Close(h);
}

TEST_F(VdevEeprom, MalformedRecordsAreRefusedUntouched)
{
    Start("adapter\n");
    FT_HANDLE h = OpenAdapter(0);
    struct Case {
        const char *what;
        void (*spoil)(FT_PROGRAM_DATA *);
    } cases[] = {
        {"signature 1", [](FT_PROGRAM_DATA *d) { d->Signature1 = 1; }},
        {"signature 2", [](FT_PROGRAM_DATA *d) { d->Signature2 = 0; }},
        {"version 3", [](FT_PROGRAM_DATA *d) { d->Version = 3; }},
        {"null manufacturer", [](FT_PROGRAM_DATA *d) { d->Manufacturer = nullptr; }},
        {"null serial", [](FT_PROGRAM_DATA *d) { d->SerialNumber = nullptr; }},
    };
    size_t breaches = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GuardedImage img;
        Prepare(&img);
        c.spoil(img.data());
        img.data()->MaxPower = 0xBEEF;
        EXPECT_EQ(FT_INVALID_PARAMETER, lib.api.FT_EE_Read(h, img.data()));
        EXPECT_EQ(0xBEEF, img.data()->MaxPower) << "nothing filled";
        EXPECT_EQ(FT_INVALID_PARAMETER, lib.api.FT_EE_Program(h, img.data()));
        EXPECT_EQ(breaches + 2, ContractBreaches(bench).size());
        breaches = ContractBreaches(bench).size();
    }
    EXPECT_EQ(FT_INVALID_PARAMETER, lib.api.FT_EE_Read(h, nullptr));
    EXPECT_TRUE(EepromAsInitial(bench, 0));
    EXPECT_EQ(90, PersistedMaxPower(bench, 0));
    lib.api.FT_Close(h);
}

// The probe's sequence: read, write MaxPower + 2, read, write the original, read.
struct ModeCase {
    const char *scenario;
    FT_STATUS testWrite;
    int probeRead;  // MaxPower read back after the test write, -1 for a failed read
    FT_STATUS restoreWrite;
    int restoreRead;
    int persisted;
    bool asInitial;
    WORD productId;  // read back at the end (the scenario's is 0x6001)
};

TEST_F(VdevEeprom, WriteModesAsTheProbeSeesThem)
{
    const ModeCase cases[] = {
        {"eeprom writable", FT_OK, 92, FT_OK, 90, 90, true, 0x6001},
        {"eeprom fixed", FT_OK, 90, FT_OK, 90, 90, true, 0x6001},
        {"eeprom refuse 12", 12, 90, 12, 90, 90, true, 0x6001},
        {"eeprom restore-fail 12", FT_OK, 92, 12, 92, 92, false, 0x6001},
        {"eeprom-read-fail 2", FT_OK, -1, FT_OK, 90, 90, true, 0x6001},
        {"eeprom-read-fail 3", FT_OK, 92, FT_OK, -1, 90, true, 0x6001},
        // The test write is stored although it reports failure.
        {"eeprom first-fail-applies 12", 12, 92, FT_OK, 90, 90, true, 0x6001},
        // The restore puts MaxPower back but moves the product id.
        {"eeprom restore-alters", FT_OK, 92, FT_OK, 90, 90, false, 0x6002},
    };
    int n = 0;
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(std::string("adapter\n  maxpower 90\n  ") + c.scenario + "\n", "_" + std::to_string(n++));
        FT_HANDLE h = OpenAdapter(0);
        GuardedImage first, probe, restore;
        int mp = 0;
        ASSERT_EQ(FT_OK, Read(h, &first, &mp));
        ASSERT_EQ(90, mp);
        FT_PROGRAM_DATA backup = *first.data();
        FT_PROGRAM_DATA probeCopy = backup;
        probeCopy.MaxPower = 92;
        EXPECT_EQ(c.testWrite, lib.api.FT_EE_Program(h, &probeCopy));
        Read(h, &probe, &mp);
        EXPECT_EQ(c.probeRead, mp);
        EXPECT_EQ(c.restoreWrite, lib.api.FT_EE_Program(h, &backup));
        Read(h, &restore, &mp);
        EXPECT_EQ(c.restoreRead, mp);
        if (mp < 0)
            Read(h, &restore, &mp);
        EXPECT_EQ(c.productId, restore.data()->ProductId);
        EXPECT_EQ(c.persisted, PersistedMaxPower(bench, 0));
        EXPECT_EQ(c.asInitial, EepromAsInitial(bench, 0));
        lib.api.FT_Close(h);
        Unload();
    }
}

TEST_F(VdevEeprom, ProgrammedConfigurationSurvivesUnloadAndReload)
{
    Start("");  // the default bench: three adapters
    DWORD count = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&count));
    EXPECT_EQ(90, PersistedMaxPower(bench, 0)) << "written at the first call";
    EXPECT_EQ(90, PersistedMaxPower(bench, 2));
    EXPECT_EQ(-1, PersistedMaxPower(bench, 3));
    FT_HANDLE h = OpenAdapter(0);
    GuardedImage img;
    int mp = 0;
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    FT_PROGRAM_DATA original = *img.data();
    FT_PROGRAM_DATA changed = original;
    changed.MaxPower = 250;
    std::strcpy(img.manufacturer, "ACME");  // the record points at these buffers
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, &changed));
    EXPECT_EQ(250, PersistedMaxPower(bench, 0));
    EXPECT_FALSE(EepromAsInitial(bench, 0));
    EXPECT_TRUE(EepromAsInitial(bench, 1));
    lib.api.FT_Close(h);

    Reload();
    h = OpenAdapter(0);
    GuardedImage again;
    ASSERT_EQ(FT_OK, Read(h, &again, &mp));
    EXPECT_EQ(250, mp);
    EXPECT_STREQ("ACME", again.manufacturer);
    // Write the first configuration back (its strings included): as initial again.
    std::strcpy(img.manufacturer, "FTDI");
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, &original));
    EXPECT_TRUE(EepromAsInitial(bench, 0));
    EXPECT_EQ(90, PersistedMaxPower(bench, 0));
    lib.api.FT_Close(h);
}

TEST_F(VdevEeprom, ProgramTakesItsConfiguredTime)
{
    Start("adapter\n  eeprom-ms 300\n");
    FT_HANDLE h = OpenAdapter(0);
    GuardedImage img;
    int mp = 0;
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    LONGLONG t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, img.data()));
    EXPECT_GE(MsSince(t0), 299.0);
    lib.api.FT_Close(h);
}

TEST_F(VdevEeprom, StateFileIsReadAtLoadAndUnreadableLinesAreIgnored)
{
    // Take a valid line for adapter 0 from a first load that programmed 300 mA.
    Start("adapter\nadapter\n");
    FT_HANDLE h = OpenAdapter(0);
    GuardedImage img;
    int mp = 0;
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    img.data()->MaxPower = 300;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, img.data()));
    lib.api.FT_Close(h);
    Unload();
    std::string state = ReadTextFile(bench.state);
    std::string line0 = state.substr(0, state.find('\n'));
    ASSERT_NE(std::string::npos, line0.find("maxpower=300"));

    // Adapter 0 keeps its line; adapter 1 gets a damaged one; a line for an
    // adapter the scenario does not have is dropped.
    WriteTextFile(bench.state, line0 + "\nadapter=1 maxpower=77 record=zz strings=\nadapter=9 maxpower=5\n");
    Reload();
    h = OpenAdapter(0);
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_EQ(300, mp);
    lib.api.FT_Close(h);
    h = OpenAdapter(1);
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_EQ(90, mp) << "a damaged line leaves the starting configuration";
    lib.api.FT_Close(h);
    EXPECT_EQ(300, PersistedMaxPower(bench, 0));
    EXPECT_EQ(90, PersistedMaxPower(bench, 1));
    EXPECT_TRUE(EepromAsInitial(bench, 1));
    EXPECT_EQ(-1, PersistedMaxPower(bench, 9));
}

// Beyond the probe's pair: which later programs still fail or alter, and the
// product id wrapping.
TEST_F(VdevEeprom, ModesAcrossLaterPrograms)
{
    struct Case {
        const char *scenario;
        FT_STATUS status[3];  // of three programs in a row
        WORD productId[3];    // read back after each
    } cases[] = {
        {"eeprom first-fail-applies 10", {10, FT_OK, FT_OK}, {0x6001, 0x6001, 0x6001}},
        // Every program after a successful one moves the id it was sent by one.
        {"eeprom restore-alters", {FT_OK, FT_OK, FT_OK}, {0x6001, 0x6002, 0x6003}},
        {"id 0403:ffff\n  eeprom restore-alters", {FT_OK, FT_OK, FT_OK}, {0xFFFF, 0x0000, 0x0001}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        Start(std::string("adapter\n  ") + c.scenario + "\n", "_" + std::to_string(n++));
        FT_HANDLE h = OpenAdapter(0);
        GuardedImage img;
        int mp = 0;
        ASSERT_EQ(FT_OK, Read(h, &img, &mp));
        // Each program sends back what was last read, MaxPower moved by 1.
        for (int k = 0; k < 3; k++) {
            img.data()->MaxPower = static_cast<WORD>(100 + k);
            EXPECT_EQ(c.status[k], lib.api.FT_EE_Program(h, img.data())) << "program " << k + 1;
            ASSERT_EQ(FT_OK, Read(h, &img, &mp));
            EXPECT_EQ(100 + k, mp) << "program " << k + 1 << " was stored";
            EXPECT_EQ(c.productId[k], img.data()->ProductId) << "program " << k + 1;
        }
        std::vector<std::string> stored = TraceMarkers(bench, "STORED");
        std::vector<std::string> altered = TraceMarkers(bench, "ALTER");
        if (c.status[0] != FT_OK)
            EXPECT_EQ(std::vector<std::string>{"adapter=0 status=10"}, stored);
        else
            EXPECT_TRUE(stored.empty());
        EXPECT_EQ(c.productId[1] != c.productId[0] ? 2u : 0u, altered.size());
        lib.api.FT_Close(h);
        Unload();
    }
}

TEST_F(VdevEeprom, EmptySerialIsReplacedByAGeneratedOneInEveryStoringMode)
{
    // The modes that store a program (restore-fail stores its first), and fixed, which does not.
    const char *modes[] = {"writable", "first-fail-applies 12", "restore-alters", "restore-fail 12", "fixed"};
    std::string scenario;
    for (const char *m : modes)
        scenario += std::string("adapter\n  eeprom-serial-empty\n  eeprom ") + m + "\n";
    scenario += "adapter\n  serial VQKEEP\n";
    Start(scenario);

    // Listed without a serial too, and read back empty.
    DWORD flags, type, id, loc;
    char serial[32], description[96];
    FT_HANDLE seen = nullptr;
    std::memset(serial, 'x', sizeof serial);
    ASSERT_EQ(FT_OK, lib.api.FT_GetDeviceInfoDetail(0, &flags, &type, &id, &loc, serial, description, &seen));
    EXPECT_STREQ("", serial);

    int generated = 0;
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(modes[i]);
        FT_HANDLE h = OpenAdapter(i);
        GuardedImage img;
        int mp = 0;
        ASSERT_EQ(FT_OK, Read(h, &img, &mp));
        EXPECT_STREQ("", img.serialNumber);
        lib.api.FT_EE_Program(h, img.data());
        ASSERT_EQ(FT_OK, Read(h, &img, &mp));
        bool stores = i < 4;
        char want[16];
        std::snprintf(want, sizeof want, "VQG%05d", stores ? ++generated : 0);
        EXPECT_STREQ(stores ? want : "", img.serialNumber);
        ExpectGuardsIntact(img);
        lib.api.FT_Close(h);
    }
    // A record that carries a serial keeps it.
    FT_HANDLE h = OpenAdapter(5);
    GuardedImage img;
    int mp = 0;
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, img.data()));
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_STREQ("VQKEEP", img.serialNumber);
    lib.api.FT_Close(h);
    EXPECT_EQ((std::vector<std::string>{"adapter=0 generated=VQG00001", "adapter=1 generated=VQG00002",
                                        "adapter=2 generated=VQG00003", "adapter=3 generated=VQG00004"}),
              TraceMarkers(bench, "SERIAL"));

    // The count starts again with each load; the stored serial survives it, and
    // the listed serial stays the one the adapter enumerated with.
    Reload();
    h = OpenAdapter(0);
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_STREQ("VQG00001", img.serialNumber);
    lib.api.FT_Close(h);
    h = OpenAdapter(2);
    img.data()->SerialNumber[0] = '\0';
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, img.data()));
    ASSERT_EQ(FT_OK, Read(h, &img, &mp));
    EXPECT_STREQ("VQG00001", img.serialNumber);
    lib.api.FT_Close(h);
    std::memset(serial, 'x', sizeof serial);
    ASSERT_EQ(FT_OK, lib.api.FT_GetDeviceInfoDetail(2, &flags, &type, &id, &loc, serial, description, &seen));
    EXPECT_STREQ("", serial);
}
