// Loads a build of the virtual adapter library by full path and binds whatever
// entry points it exports, the way the program binds the real one. Each test
// loads the library afresh against a scenario of its own and unloads it again,
// so every test starts from a new bench.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/d2xx_api.h"
#include "tests/support/bench.h"
#include "tests/support/vdev.h"

struct VdevLib {
    HMODULE module = nullptr;
    D2xxApi api = {};
};

inline bool LoadVdevFrom(const std::wstring &dll, VdevLib *lib)
{
    lib->module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib->module)
        return false;
#define VQ_BIND(name, params, required) \
    lib->api.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void *>(GetProcAddress(lib->module, #name)));
    VQ_D2XX_ENTRY_POINTS(VQ_BIND)
#undef VQ_BIND
    return true;
}

inline void UnloadVdev(VdevLib *lib)
{
    if (lib->module)
        FreeLibrary(lib->module);
    *lib = VdevLib();
}

// Milliseconds from a QueryPerformanceCounter stamp taken with NowTicks().
inline LONGLONG NowTicks()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
inline double MsSince(LONGLONG start)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(NowTicks() - start) * 1000.0 / static_cast<double>(f.QuadPart);
}

// A fixture: Start(scenario) writes the bench, points this process at it and
// loads bin\ftd2xx.dll; TearDown unloads it and clears the variable.
class VdevTest : public ::testing::Test {
protected:
    void Start(const std::string &scenario, const std::string &suffix = std::string())
    {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("vdev_") + info->test_suite_name() + "_" + info->name() + suffix;
        for (char &c : name)
            if (c == '/')
                c = '_';
        bench = MakeVdevBench(Widen(name), scenario);
        UseVdevInProcess(bench);
        Reload();
    }
    void Reload()
    {
        UnloadVdev(&lib);
        ASSERT_TRUE(LoadVdevFrom(BinDir() + L"ftd2xx.dll", &lib));
        ASSERT_NE(nullptr, lib.api.FT_Open);
    }
    void Unload() { UnloadVdev(&lib); }
    void TearDown() override
    {
        UnloadVdev(&lib);
        ClearVdevInProcess();
    }
    // Opens adapter `index` and configures it as given; fails the test otherwise.
    FT_HANDLE OpenConfigured(int index, ULONG baud, UCHAR latency, ULONG readTimeout = 500, ULONG writeTimeout = 500)
    {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_OK, lib.api.FT_Open(index, &h));
        EXPECT_NE(nullptr, h);
        EXPECT_EQ(FT_OK, lib.api.FT_SetBaudRate(h, baud));
        EXPECT_EQ(FT_OK, lib.api.FT_SetDataCharacteristics(h, 8, 0, 0));
        EXPECT_EQ(FT_OK, lib.api.FT_SetLatencyTimer(h, latency));
        EXPECT_EQ(FT_OK, lib.api.FT_SetTimeouts(h, readTimeout, writeTimeout));
        EXPECT_EQ(FT_OK, lib.api.FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX));
        return h;
    }
    DWORD Queued(FT_HANDLE h)
    {
        DWORD n = 0;
        EXPECT_EQ(FT_OK, lib.api.FT_GetQueueStatus(h, &n));
        return n;
    }

    VdevBench bench;
    VdevLib lib;
};
