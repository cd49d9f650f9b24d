// Several processes loading the library with the same scenario at once, each
// testing its own adapters, as when several copies of the program run on one PC:
// an adapter open in one process is refused in the others until it is closed or
// its process ends, and programs of different adapters never undo each other in
// the shared state file. The other processes are vdev_client.exe (tests/vdev/client).
#include "tests/vdev/vdev_lib.h"

#include <memory>
#include <thread>
#include <vector>

namespace {

// A client process started with `args`; null when it could not be started.
HANDLE StartClient(const std::string &args)
{
    std::wstring exe = BinDir() + L"vdev_client.exe";
    std::wstring cmd = L"\"" + exe + L"\" " + Widen(args);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The client's exit code once it has ended (a generous bound: Wine starts a
// process in seconds on a busy machine); 9999 if it never ended.
DWORD EndOf(HANDLE process, DWORD ms = 120000)
{
    if (!process)
        return 9998;
    DWORD code = 9999;
    if (WaitForSingleObject(process, ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 9999);
    CloseHandle(process);
    return code;
}

DWORD RunClient(const std::string &args)
{
    return EndOf(StartClient(args));
}

// A named manual-reset event of this test process.
struct Event {
    std::string name;
    HANDLE handle = nullptr;
    explicit Event(const std::string &what)
    {
        static int n = 0;
        name = "vq_vdev_" + what + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++n);
        handle = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    }
    ~Event() { CloseHandle(handle); }
    bool Wait(DWORD ms = 120000) const { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
};

DWORD FlagsOf(const VdevLib &lib, DWORD index, FT_HANDLE *handle)
{
    DWORD flags = 0xDEAD, type, id, loc;
    char serial[32], description[96];
    EXPECT_EQ(FT_OK, lib.api.FT_GetDeviceInfoDetail(index, &flags, &type, &id, &loc, serial, description, handle));
    return flags;
}

}  // namespace

using VdevProcesses = VdevTest;

TEST_F(VdevProcesses, AnAdapterOpenElsewhereIsRefusedUntilClosedOrItsProcessEnds)
{
    Start("adapter\nadapter\nadapter\n");
    // Another process holds adapter 0.
    Event ready("ready"), go("go");
    HANDLE holder = StartClient("hold 0 " + ready.name + " " + go.name);
    ASSERT_TRUE(ready.Wait()) << "the holding client never opened";
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, lib.api.FT_Open(0, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ((std::vector<std::string>{"adapter=0"}), TraceMarkers(bench, "HELD"));
    // Enumeration shows it open, without a handle of ours; the others are free.
    FT_HANDLE seen = reinterpret_cast<FT_HANDLE>(0x77);
    EXPECT_EQ(1u, FlagsOf(lib, 0, &seen) & 1u);
    EXPECT_EQ(nullptr, seen);
    EXPECT_EQ(0u, FlagsOf(lib, 1, &seen) & 1u);

    // The other way round: what this process holds, the client cannot open.
    FT_HANDLE mine = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(1, &mine));
    EXPECT_EQ(3u, RunClient("open 1"));
    EXPECT_EQ(1u, RunClient("flags 1") & 1u);
    EXPECT_EQ(FT_OK, RunClient("open 2")) << "a free adapter opens";

    // Closed by the holder: free again.
    SetEvent(go.handle);
    EXPECT_EQ(0u, EndOf(holder));
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));

    // Closed by another thread than the one that opened it: free as well.
    std::thread closer([&] { EXPECT_EQ(FT_OK, lib.api.FT_Close(mine)); });
    closer.join();
    EXPECT_EQ(FT_OK, RunClient("open 1"));

    // A killed holder frees it too.
    Event ready2("ready"), never("go");
    HANDLE victim = StartClient("hold 2 " + ready2.name + " " + never.name);
    ASSERT_TRUE(ready2.Wait());
    EXPECT_EQ(FT_DEVICE_NOT_OPENED, lib.api.FT_Open(2, &h));
    ASSERT_TRUE(TerminateProcess(victim, 77));
    EXPECT_EQ(77u, EndOf(victim));
    h = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return lib.api.FT_Open(2, &h) == FT_OK; }, 10000)) << "still held after its process died";
    EXPECT_EQ(0u, FlagsOf(lib, 0, &seen) & 1u);
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    EXPECT_TRUE(ContractBreaches(bench).empty());
}

TEST_F(VdevProcesses, ConcurrentProgramsOfDifferentAdaptersLoseNoUpdate)
{
    const int CLIENTS = 3, PER_CLIENT = 2, ROUNDS = 60;
    std::string scenario;
    for (int i = 0; i < CLIENTS * PER_CLIENT; i++)
        scenario += "adapter\n  eeprom-ms 1\n";
    Start(scenario);
    DWORD count = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&count));  // this process loads its bench now
    Event go("go");
    std::vector<std::unique_ptr<Event>> ready;
    std::vector<HANDLE> clients;
    for (int c = 0; c < CLIENTS; c++) {
        ready.push_back(std::unique_ptr<Event>(new Event("ready")));
        // Client c programs adapters c and c + CLIENTS, so each one's lines sit
        // between the others'.
        clients.push_back(StartClient("program " + std::to_string(ROUNDS) + " " + ready.back()->name + " " + go.name +
                                      " " + std::to_string(c) + " " + std::to_string(c + CLIENTS)));
    }
    for (const std::unique_ptr<Event> &e : ready)
        EXPECT_TRUE(e->Wait()) << "a client never got its adapters";
    SetEvent(go.handle);
    for (int c = 0; c < CLIENTS; c++)
        EXPECT_EQ(0u, EndOf(clients[c])) << "client " << c << ": failed programs plus lost values";
    for (int i = 0; i < CLIENTS * PER_CLIENT; i++)
        EXPECT_EQ(100 + ROUNDS, PersistedMaxPower(bench, i)) << "adapter " << i;
    EXPECT_EQ(static_cast<size_t>(CLIENTS * PER_CLIENT * ROUNDS), CallsNamed(bench, "FT_EE_Program").size());

    // This process, loaded before the clients ran, sees their programs when it
    // opens an adapter: the EEPROM is the adapter's, not the process's.
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(4, &h));
    FT_PROGRAM_DATA d = {};
    char m[64], mi[32], de[128], sn[64];
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    d.Manufacturer = m, d.ManufacturerId = mi, d.Description = de, d.SerialNumber = sn;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Read(h, &d));
    EXPECT_EQ(100 + ROUNDS, d.MaxPower);
    d.MaxPower = 250;
    ASSERT_EQ(FT_OK, lib.api.FT_EE_Program(h, &d));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    for (int i = 0; i < CLIENTS * PER_CLIENT; i++)
        EXPECT_EQ(i == 4 ? 250 : 100 + ROUNDS, PersistedMaxPower(bench, i)) << "adapter " << i;
    EXPECT_TRUE(ContractBreaches(bench).empty());
}

// A test process killed at a chosen driver call, and a call that never returns:
// each rule fires in the first process to reach its call only, so the process
// that cleans up after it (using the same adapter) is neither killed nor hung.
TEST_F(VdevProcesses, ExitAndHangRulesFireInTheFirstProcessOnly)
{
    Start("adapter\n  exit-after FT_EE_Program 1\nadapter\n  hang-after FT_Close 1\n");
    // Killed right after its program was stored: the state keeps what it wrote.
    EXPECT_EQ(9u, RunClient("program 1 - - 0"));
    EXPECT_EQ(101, PersistedMaxPower(bench, 0));
    EXPECT_EQ(1u, TraceMarkers(bench, "EXIT").size());
    // The next process programs the same adapter and lives on.
    EXPECT_EQ(0u, RunClient("program 1 - - 0"));
    EXPECT_EQ(1u, TraceMarkers(bench, "EXIT").size());

    // FT_Close never returns in the first process that closes adapter 1.
    HANDLE hung = StartClient("open 1");
    ASSERT_TRUE(WaitUntil([&] { return TraceMarkers(bench, "HANG").size() == 1; }, 120000));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hung, 2000));
    EXPECT_EQ(9999u, EndOf(hung, 0));  // still inside the call: ended here
    EXPECT_EQ(0u, RunClient("open 1"));
    // This process reaches neither rule again.
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(1, &h));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    EXPECT_EQ(1u, TraceMarkers(bench, "HANG").size());
}
