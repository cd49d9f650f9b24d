// The serial line of the virtual adapters: how fast bytes come back, when USB
// packets reach the receive queue, when FT_Write and FT_Read return, the speed
// factor, and the loopback wirings. Times are measured with
// QueryPerformanceCounter around the calls; lower bounds are what the model
// promises, upper bounds are generous so a loaded machine does not fail them.
#include "tests/vdev/vdev_lib.h"

#include <cstring>
#include <vector>

class VdevLine : public VdevTest {};

namespace {
// 8N1 at 115200 baud: 10 bit times per byte.
const double MS_PER_BYTE_115200 = 10 * 1000.0 / 115200;
const double SLACK_MS = 400;  // for a busy machine; never used as a lower bound

std::vector<uint8_t> Counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}
}  // namespace

TEST_F(VdevLine, BytesArriveNoFasterThanTheLineAllows)
{
    Start("adapter\n");
    FT_HANDLE h = OpenConfigured(0, 115200, 2);
    std::vector<uint8_t> data = Counting(1152);  // 100 ms of line time
    LONGLONG t0 = NowTicks();
    DWORD written = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 1152, &written));
    ASSERT_EQ(1152u, written);
    int tooEarly = 0;
    double allAt = -1;
    WaitUntil([&] {
        DWORD q = Queued(h);
        double ms = MsSince(t0);
        // Never more queued than the line can have carried by now.
        if (q > ms / MS_PER_BYTE_115200 + 1)
            tooEarly++;
        if (q == 1152) {
            allAt = ms;
            return true;
        }
        return false;
    }, 5000);
    EXPECT_EQ(0, tooEarly);
    ASSERT_GT(allAt, 0) << "never all arrived";
    EXPECT_GE(allAt, 1152 * MS_PER_BYTE_115200);
    EXPECT_LT(allAt, 1152 * MS_PER_BYTE_115200 + 2 + SLACK_MS);
    std::vector<uint8_t> back(1152);
    DWORD got = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, back.data(), 1152, &got));
    EXPECT_EQ(1152u, got);
    EXPECT_EQ(data, back);
    lib.api.FT_Close(h);
}

// Packet by packet: the model that delivers each USB packet as it closes.
TEST_F(VdevLine, PartialPacketWaitsForTheLatencyTimerAndFullOnesDoNot)
{
    Start("delivery packet\nadapter\n");
    FT_HANDLE h = OpenConfigured(0, 3000000, 40);
    // 10 bytes take 33 us on the line, then sit in the chip until the 40 ms timer.
    std::vector<uint8_t> data = Counting(10);
    LONGLONG t0 = NowTicks();
    DWORD written = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 10, &written));
    DWORD firstSeen = 0;
    double firstAt = -1;
    WaitUntil([&] {
        DWORD q = Queued(h);
        if (q) {
            firstSeen = q;
            firstAt = MsSince(t0);
        }
        return q != 0;
    }, 5000);
    EXPECT_GE(firstAt, 40.0);
    EXPECT_LT(firstAt, 40 + SLACK_MS);
    EXPECT_EQ(10u, firstSeen) << "the partial packet arrives whole";
    ASSERT_EQ(FT_OK, lib.api.FT_Purge(h, 3));

    // 63 bytes with a 255 ms timer: a full packet of 62 at once, the 63rd later.
    ASSERT_EQ(FT_OK, lib.api.FT_SetLatencyTimer(h, 255));
    data = Counting(63);
    t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 63, &written));
    DWORD seen = 0;
    ASSERT_TRUE(WaitUntil([&] { return (seen = Queued(h)) != 0; }, 5000));
    double fullAt = MsSince(t0);
    EXPECT_EQ(62u, seen);
    EXPECT_LT(fullAt, 250.0) << "a full packet does not wait for the timer";
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 63; }, 5000));
    EXPECT_GE(MsSince(t0), 255.0);
    lib.api.FT_Close(h);
}

TEST_F(VdevLine, WriteReturnsWhenAllButTheTransmitBufferIsOnTheLine)
{
    Start("adapter\n  loopback open\n");
    FT_HANDLE h = OpenConfigured(0, 115200, 2, 500, 0);
    std::vector<uint8_t> data = Counting(2000);
    DWORD written = 0;

    // Fits the 128-byte transmit buffer of an idle line: back at once.
    LONGLONG t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 100, &written));
    double shortMs = MsSince(t0);
    EXPECT_EQ(100u, written);
    EXPECT_LT(shortMs, 100.0);
    ASSERT_EQ(FT_OK, lib.api.FT_Purge(h, 3));

    // 1280 bytes: back when 1152 have gone out.
    t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 1280, &written));
    double longMs = MsSince(t0);
    EXPECT_EQ(1280u, written);
    EXPECT_GE(longMs, (1280 - 128) * MS_PER_BYTE_115200 - 1.0);
    EXPECT_LT(longMs, (1280 - 128) * MS_PER_BYTE_115200 + SLACK_MS);
    lib.api.FT_Close(h);
}

TEST_F(VdevLine, WriteTimeoutAcceptsWhatFitBeforeIt)
{
    Start("adapter\n  loopback open\n");
    FT_HANDLE h = OpenConfigured(0, 115200, 2, 500, 50);
    std::vector<uint8_t> data = Counting(2000);  // would need 162 ms
    DWORD written = 0;
    LONGLONG t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 2000, &written));
    double ms = MsSince(t0);
    EXPECT_GE(ms, 49.0);
    EXPECT_LT(ms, 50 + SLACK_MS);
    // 50 ms carries 576 bytes, plus the 128 waiting in the transmit buffer.
    EXPECT_GE(written, 690u);
    EXPECT_LE(written, 720u);
    lib.api.FT_Close(h);
}

TEST_F(VdevLine, ReadWaitsForDataOrTheReadTimeout)
{
    Start("adapter\n  loopback open\nadapter\n");
    uint8_t buf[1152];
    DWORD got = 99;
    // Nothing comes back: the read returns empty at its timeout, status 0.
    FT_HANDLE h = OpenConfigured(0, 115200, 2, 120, 500);
    LONGLONG t0 = NowTicks();
    EXPECT_EQ(FT_OK, lib.api.FT_Read(h, buf, 16, &got));
    double ms = MsSince(t0);
    EXPECT_EQ(0u, got);
    EXPECT_GE(ms, 119.0);
    EXPECT_LT(ms, 120 + SLACK_MS);
    lib.api.FT_Close(h);

    // Wired: a read for all of a write returns when the last packet is in.
    h = OpenConfigured(1, 115200, 2, 2000, 2000);
    std::vector<uint8_t> data = Counting(1152);
    DWORD written = 0;
    t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 1152, &written));
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, buf, 1152, &got));
    ms = MsSince(t0);
    EXPECT_EQ(1152u, got);
    EXPECT_GE(ms, 1152 * MS_PER_BYTE_115200);
    EXPECT_LT(ms, 1152 * MS_PER_BYTE_115200 + SLACK_MS);
    EXPECT_EQ(0, std::memcmp(data.data(), buf, 1152));
    lib.api.FT_Close(h);
}

TEST_F(VdevLine, SpeedFactorAndInstant)
{
    // 11520 bytes at 115200 baud: one second of line time, 20 ms at speed 50.
    Start("speed 50\nadapter\n");
    FT_HANDLE h = OpenConfigured(0, 115200, 16, 5000, 5000);
    std::vector<uint8_t> data = Counting(11520);
    DWORD written = 0;
    LONGLONG t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 11520, &written));
    ASSERT_TRUE(WaitUntil([&] { return Queued(h) == 11520; }, 5000));
    double ms = MsSince(t0);
    EXPECT_GE(ms, 1000.0 / 50);
    EXPECT_LT(ms, 1000.0 / 2) << "well under the one second of real time";
    lib.api.FT_Close(h);
    Unload();

    WriteTextFile(bench.scenario, "speed instant\ntrace\nadapter\n");
    Reload();
    h = OpenConfigured(0, 9600, 255, 5000, 5000);
    t0 = NowTicks();
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 11520, &written));
    EXPECT_EQ(11520u, Queued(h)) << "instant: everything is back at once";
    std::vector<uint8_t> back(12000);
    DWORD got = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Read(h, back.data(), 12000, &got));  // more than there is
    EXPECT_EQ(11520u, got);
    EXPECT_LT(MsSince(t0), 1000.0) << "instant: no call waits for the line or a timeout";
    lib.api.FT_Close(h);
}

// ---- loopback wirings ----

struct LoopCase {
    const char *wiring;
    // Expected bytes back for 256 written bytes 0..255 (two writes of 128).
    std::vector<uint8_t> (*expect)();
};

static std::vector<uint8_t> Bytes0To255()
{
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; i++)
        v[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return v;
}

TEST_F(VdevLine, LoopbackWiringsCountOffsetsSincePurge)
{
    const LoopCase cases[] = {
        {"wired", [] { return Bytes0To255(); }},
        {"open", [] { return std::vector<uint8_t>(); }},
        {"corrupt 5 130", [] {
             std::vector<uint8_t> v = Bytes0To255();
             v[5] ^= 0xFF;
             v[130] ^= 0xFF;  // in the second write: offsets run on across writes
             return v;
         }},
        {"drop 0 200", [] {
             std::vector<uint8_t> v = Bytes0To255();
             v.erase(v.begin() + 200);
             v.erase(v.begin());
             return v;
         }},
        {"stall 100", [] {
             std::vector<uint8_t> v = Bytes0To255();
             v.resize(100);
             return v;
         }},
    };
    int n = 0;
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.wiring);
        Start(std::string("speed instant\nadapter\n  loopback ") + c.wiring + "\n", "_" + std::to_string(n++));
        FT_HANDLE h = OpenConfigured(0, 3000000, 1);
        std::vector<uint8_t> out = Bytes0To255();
        // Twice, with a purge between: the purge restarts the offsets.
        for (int round = 0; round < 2; round++) {
            DWORD written = 0;
            ASSERT_EQ(FT_OK, lib.api.FT_Write(h, out.data(), 128, &written));
            ASSERT_EQ(FT_OK, lib.api.FT_Write(h, out.data() + 128, 128, &written));
            std::vector<uint8_t> back(300);
            DWORD got = 0;
            DWORD q = Queued(h);
            ASSERT_EQ(FT_OK, lib.api.FT_Read(h, back.data(), q, &got));
            back.resize(got);
            EXPECT_EQ(c.expect(), back) << "round " << round;
            ASSERT_EQ(FT_OK, lib.api.FT_Purge(h, 3));
        }
        lib.api.FT_Close(h);
        Unload();
    }
}

TEST_F(VdevLine, PurgeEmptiesTheReceiveQueue)
{
    Start("speed instant\nadapter\n");
    FT_HANDLE h = OpenConfigured(0, 3000000, 1);
    std::vector<uint8_t> data = Counting(500);
    DWORD written = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h, data.data(), 500, &written));
    EXPECT_EQ(500u, Queued(h));
    ASSERT_EQ(FT_OK, lib.api.FT_Purge(h, FT_PURGE_RX));
    EXPECT_EQ(0u, Queued(h));
    lib.api.FT_Close(h);
}

TEST_F(VdevLine, LatencyBelowTheAdaptersMinimumIsRefusedAndChangesNothing)
{
    Start("adapter\n  latency-min 2\nadapter\n");
    struct Case {
        int adapter;
        UCHAR latency;
        FT_STATUS status;
    } cases[] = {
        {0, 0, FT_INVALID_PARAMETER}, {0, 1, FT_INVALID_PARAMETER}, {0, 2, FT_OK}, {0, 255, FT_OK},
        {1, 0, FT_OK},                {1, 1, FT_OK},
    };
    FT_HANDLE h[2] = {};
    ASSERT_EQ(FT_OK, lib.api.FT_Open(0, &h[0]));
    ASSERT_EQ(FT_OK, lib.api.FT_Open(1, &h[1]));
    for (const Case &c : cases)
        EXPECT_EQ(c.status, lib.api.FT_SetLatencyTimer(h[c.adapter], c.latency))
            << "adapter " << c.adapter << " latency " << static_cast<int>(c.latency);
    lib.api.FT_Close(h[1]);
    EXPECT_EQ((std::vector<std::string>{"adapter=0 refused=0 min=2", "adapter=0 refused=1 min=2"}),
              TraceMarkers(bench, "LATENCY"));

    // The 255 ms timer set last stays in force after a refused 1 ms: a partial
    // packet waits for it.
    ASSERT_EQ(FT_OK, lib.api.FT_SetBaudRate(h[0], 115200));
    ASSERT_EQ(FT_OK, lib.api.FT_SetTimeouts(h[0], 500, 500));
    EXPECT_EQ(FT_INVALID_PARAMETER, lib.api.FT_SetLatencyTimer(h[0], 1));
    std::vector<uint8_t> data = Counting(10);
    LONGLONG t0 = NowTicks();
    DWORD written = 0;
    ASSERT_EQ(FT_OK, lib.api.FT_Write(h[0], data.data(), 10, &written));
    double at = -1;
    WaitUntil([&] {
        if (Queued(h[0]) < 10)
            return false;
        at = MsSince(t0);
        return true;
    }, 5000);
    ASSERT_GT(at, 0) << "never arrived";
    EXPECT_GE(at, 250.0);
    lib.api.FT_Close(h[0]);
}
