// Adapters replugged between a list and an open: the relist rules change which
// declared adapters are attached, and every index-based call meets the list in
// force at its own moment.
#include "tests/vdev/vdev_lib.h"

#include <vector>

namespace {

struct Detail {
    FT_STATUS status = 99;
    DWORD flags = 0, type = 0, id = 0, loc = 0;
    std::string serial;
    FT_HANDLE handle = nullptr;
};

Detail DetailAt(const VdevLib &lib, DWORD index)
{
    Detail d;
    char serial[32] = {}, description[96] = {};
    d.status = lib.api.FT_GetDeviceInfoDetail(index, &d.flags, &d.type, &d.id, &d.loc, serial, description, &d.handle);
    if (d.status == FT_OK)
        d.serial = serial;
    return d;
}

// The serials listed right now, index by index, until the first index refused.
std::vector<std::string> Listed(const VdevLib &lib, DWORD upTo = 8)
{
    std::vector<std::string> out;
    for (DWORD i = 0; i < upTo; i++) {
        Detail d = DetailAt(lib, i);
        if (d.status != FT_OK)
            break;
        out.push_back(d.serial);
    }
    return out;
}

DWORD ListCount(const VdevLib &lib)
{
    DWORD n = 12345;
    EXPECT_EQ(FT_OK, lib.api.FT_CreateDeviceInfoList(&n));
    return n;
}

}  // namespace

using VdevRelist = VdevTest;

TEST_F(VdevRelist, EachListCallMeetsTheAttachedOrderInForce)
{
    Start("relist after 1 order 2 0\n"
          "relist after 3 order 1\n"
          "relist after 4 order\n"
          "adapter\nadapter\nadapter\n");
    typedef std::vector<std::string> Serials;
    // Before any list call every declared adapter is attached, in declared order.
    EXPECT_EQ((Serials{"VQ000001", "VQ000002", "VQ000003"}), Listed(lib));

    // The first list answers with the old bench; the change follows it at once.
    EXPECT_EQ(3u, ListCount(lib));
    EXPECT_EQ((Serials{"VQ000003", "VQ000001"}), Listed(lib));
    Detail gone = DetailAt(lib, 2);
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, gone.status) << "a detached adapter is not listed";

    // An open by index reaches whatever adapter now sits there, and says which.
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h));
    FT_HANDLE none = nullptr;
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, lib.api.FT_Open(2, &none)) << "a detached adapter cannot be opened";
    Detail opened = DetailAt(lib, 0);
    EXPECT_EQ(1u, opened.flags & 1u);
    EXPECT_EQ(h, opened.handle);
    EXPECT_EQ(0x1013u, opened.loc);

    EXPECT_EQ(2u, ListCount(lib));  // the second list: no rule
    EXPECT_EQ(2u, ListCount(lib));  // the third: answers 2, then only adapter 1 stays
    EXPECT_EQ((Serials{"VQ000002"}), Listed(lib));
    FT_HANDLE h1 = nullptr;
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h1));
    EXPECT_EQ(1u, ListCount(lib));  // the fourth: then nothing is attached
    EXPECT_TRUE(Listed(lib).empty());
    EXPECT_EQ(0u, ListCount(lib));
    EXPECT_EQ(FT_DEVICE_NOT_FOUND, lib.api.FT_Open(0, &none));

    // Handles opened before a relist stay usable until closed.
    EXPECT_EQ(FT_OK, lib.api.FT_SetBaudRate(h, 115200));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h));
    EXPECT_EQ(FT_OK, lib.api.FT_Close(h1));

    std::vector<TraceCall> opens = CallsNamed(bench, "FT_Open");
    ASSERT_EQ(4u, opens.size());
    EXPECT_EQ("index=0", opens[0].args);
    EXPECT_EQ("VQ000003", TraceValue(opens[0].outputs, "serial"));
    EXPECT_EQ("0x1013", TraceValue(opens[0].outputs, "loc"));
    EXPECT_EQ("VQ000002", TraceValue(opens[2].outputs, "serial"));
    EXPECT_EQ("0x1012", TraceValue(opens[2].outputs, "loc"));
    EXPECT_EQ((std::vector<std::string>{"after=1 order=2,0", "after=3 order=1", "after=4 order=none"}),
              TraceMarkers(bench, "RELIST"));
    EXPECT_TRUE(ContractBreaches(bench).empty());
    EXPECT_TRUE(AllHandlesClosed(bench));
}

TEST_F(VdevRelist, RelistTakesEffectAfterAFailedListToo)
{
    // A list call that fails has still answered; the replug happens behind it.
    Start("fault FT_CreateDeviceInfoList call 1 status 4\nrelist after 1 order 1\n");  // the default bench
    DWORD n = 77;
    EXPECT_EQ(4u, lib.api.FT_CreateDeviceInfoList(&n));
    EXPECT_EQ(77u, n);
    EXPECT_EQ(1u, ListCount(lib));
    EXPECT_EQ(std::vector<std::string>{"VQ000002"}, Listed(lib));
}

TEST_F(VdevRelist, UnusableRelistLinesAreReportedAndIgnored)
{
    const char *lines[] = {
        "relist after 0 order 1",    // list calls count from 1
        "relist after 2 order 3",    // the bench holds 0..2
        "relist after 2 order 1 1",  // one adapter cannot sit at two indexes
        "relist 2 order 1",
        "relist after 2 1",
    };
    std::string scenario = "adapter\nadapter\nadapter\n";
    for (const char *l : lines)
        scenario += std::string(l) + "\n";
    Start(scenario);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(3u, ListCount(lib)) << "list " << i + 1;
    std::vector<std::string> breaches = ContractBreaches(bench);
    ASSERT_EQ(5u, breaches.size());
    for (int line = 4; line <= 8; line++) {
        int hits = 0;
        for (const std::string &b : breaches)
            hits += b.find("scenario line " + std::to_string(line) + " ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(1, hits) << "line " << line;
    }
    EXPECT_TRUE(TraceMarkers(bench, "RELIST").empty());
}
