// The block velquor-cli shares with its test processes to hold off the end of a
// session while a configuration change is in flight.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>

#include "console/cli_session_guard.h"

namespace {

CliSessionGuard *FreshGuard()
{
    static CliSessionGuard guard;
    memset(&guard, 0, sizeof guard);
    return &guard;
}

}  // namespace

TEST(SessionGuard, AnEndIsAgreedOnlyWhileNoChangeIsCounted)
{
    CliSessionGuard *g = FreshGuard();
    EXPECT_FALSE(GuardChangesInFlight(g));
    ASSERT_EQ(1, GuardEnterChange(g, 3));
    EXPECT_TRUE(GuardChangesInFlight(g));
    EXPECT_EQ(0, GuardAgreeToEnd(g));  // refused: the adapter may hold the probe value
    // A refusal leaves no end standing: another process's change may begin.
    EXPECT_FALSE(GuardSessionEnding(g));
    ASSERT_EQ(1, GuardEnterChange(g, 7));
    GuardLeaveChange(g, 3);
    EXPECT_EQ(0, GuardAgreeToEnd(g));
    GuardLeaveChange(g, 7);
    EXPECT_EQ(1, GuardAgreeToEnd(g));
}

TEST(SessionGuard, NoChangeBeginsFromAnAgreedEndUntilTheSessionGoesOn)
{
    CliSessionGuard *g = FreshGuard();
    ASSERT_EQ(1, GuardAgreeToEnd(g));
    EXPECT_TRUE(GuardSessionEnding(g));
    EXPECT_EQ(0, GuardEnterChange(g, 0));
    EXPECT_FALSE(GuardChangesInFlight(g));  // a refused change leaves nothing counted
    GuardSessionEnds(g, 0);
    EXPECT_EQ(1, GuardEnterChange(g, 0));
    GuardLeaveChange(g, 0);
    // An end forced whatever was answered: nothing may begin either.
    GuardSessionEnds(g, 1);
    EXPECT_EQ(0, GuardEnterChange(g, 0));
}

TEST(SessionGuard, TheCountOfAnEndedProcessIsClearedAndBadSlotsCountNothing)
{
    CliSessionGuard *g = FreshGuard();
    ASSERT_EQ(1, GuardEnterChange(g, GUARD_SLOTS - 1));
    // The process was killed between counting and uncounting its change.
    GuardClearSlot(g, GUARD_SLOTS - 1);
    EXPECT_EQ(1, GuardAgreeToEnd(g));
    GuardSessionEnds(g, 0);
    const int bad[] = {-1, GUARD_SLOTS, GUARD_SLOTS + 100};
    for (int slot : bad) {
        EXPECT_EQ(0, GuardEnterChange(g, slot)) << slot;
        GuardLeaveChange(g, slot);
        GuardClearSlot(g, slot);
    }
    EXPECT_FALSE(GuardChangesInFlight(g));
}

// A change that begins while the end is being agreed: whatever the order on the
// two processors, never both (a change begun in a session agreed to end).
namespace {

struct Race {
    CliSessionGuard *guard;
    std::atomic<int> ready;
    std::atomic<int> go;
    int entered;
    int agreed;
};

DWORD WINAPI EnterSide(void *p)
{
    Race *r = static_cast<Race *>(p);
    r->ready++;
    while (!r->go) {
    }
    r->entered = GuardEnterChange(r->guard, 5);
    return 0;
}

DWORD WINAPI AgreeSide(void *p)
{
    Race *r = static_cast<Race *>(p);
    r->ready++;
    while (!r->go) {
    }
    r->agreed = GuardAgreeToEnd(r->guard);
    return 0;
}

}  // namespace

TEST(SessionGuard, AChangeAndAnEndAtTheSameMomentNeverBothProceed)
{
    int both = 0, enteredOnly = 0, agreedOnly = 0;
    for (int round = 0; round < 2000; round++) {
        static Race r;
        r.guard = FreshGuard();
        r.ready = 0;
        r.go = 0;
        r.entered = r.agreed = -1;
        HANDLE t[2] = {CreateThread(nullptr, 0, EnterSide, &r, 0, nullptr),
                       CreateThread(nullptr, 0, AgreeSide, &r, 0, nullptr)};
        ASSERT_TRUE(t[0] && t[1]);
        while (r.ready < 2)
            SwitchToThread();
        r.go = 1;
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, t, TRUE, 30000));
        CloseHandle(t[0]);
        CloseHandle(t[1]);
        both += r.entered == 1 && r.agreed == 1;
        enteredOnly += r.entered == 1 && r.agreed == 0;
        agreedOnly += r.entered == 0 && r.agreed == 1;
        // An agreed end with the change counted would leave it unprotected.
        if (r.agreed == 1) {
            EXPECT_FALSE(GuardChangesInFlight(r.guard)) << "round " << round;
        }
    }
    EXPECT_EQ(0, both);
    EXPECT_GT(enteredOnly + agreedOnly, 0);
}
