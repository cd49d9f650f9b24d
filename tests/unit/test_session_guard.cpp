// The block velquor-cli shares with its test processes to hold off the end of a
// session while a configuration change is in flight.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>

#include "console/session_guard.h"
#include "tests/support/bench.h"

namespace {

// A block whose window has its reason registered, as while a change is counted:
// the cases here are about counting and agreeing, not about the reason.
CliSessionGuard *FreshGuard()
{
    static CliSessionGuard guard;
    memset(&guard, 0, sizeof guard);
    guard.reasonShown = 1;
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

// The window's side of the reason, played by a thread that does what the
// session window's thread does: wakes on the shared event and updates the
// reason. What it registered is noted with the count seen at that moment.
namespace {

struct ReasonWindow {
    CliSessionGuard guard;
    HANDLE wake;
    std::atomic<int> stop;
    std::atomic<int> registered;  // the reason as the "system" holds it now
    std::atomic<int> creates;
    std::atomic<int> destroys;
    std::atomic<DWORD> thread;  // the thread that made every call
    std::atomic<int> wrongThread;
};

void ShowReason(int show, void *context)
{
    ReasonWindow *w = static_cast<ReasonWindow *>(context);
    if (GetCurrentThreadId() != w->thread)
        w->wrongThread = 1;
    w->registered = show;
    (show ? w->creates : w->destroys)++;
}

DWORD WINAPI ReasonThread(void *p)
{
    ReasonWindow *w = static_cast<ReasonWindow *>(p);
    w->thread = GetCurrentThreadId();
    int registered = 0;
    while (!w->stop) {
        WaitForSingleObject(w->wake, 1000);
        GuardUpdateReason(&w->guard, &registered, ShowReason, w);
    }
    return 0;
}

// The window's thread started on a fresh block with nothing registered;
// nullptr when its event or thread could not be made.
HANDLE StartReasonWindow(ReasonWindow *w)
{
    memset(&w->guard, 0, sizeof w->guard);
    w->stop = 0;
    w->registered = 0;
    w->creates = 0;
    w->destroys = 0;
    w->wrongThread = 0;
    w->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!w->wake)
        return nullptr;
    w->guard.wake = static_cast<LONG>(reinterpret_cast<uintptr_t>(w->wake));
    return CreateThread(nullptr, 0, ReasonThread, w, 0, nullptr);
}

// Stops the window's thread and closes its handles: true when it ended within
// the limit.
bool StopReasonWindow(ReasonWindow *w, HANDLE thread)
{
    w->stop = 1;
    SetEvent(w->wake);
    bool ended = WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    CloseHandle(w->wake);
    return ended;
}

}  // namespace

TEST(SessionGuard, AChangeBeginsOnlyOnceTheWindowsThreadRegisteredTheReason)
{
    static ReasonWindow w;
    HANDLE t = StartReasonWindow(&w);
    ASSERT_TRUE(t != nullptr);
    for (int round = 0; round < 3; round++) {
        // Each counted change finds the reason registered the moment it may
        // begin, however many are counted at once.
        ASSERT_EQ(1, GuardEnterChange(&w.guard, 2)) << round;
        EXPECT_EQ(1, w.registered) << round;
        ASSERT_EQ(1, GuardEnterChange(&w.guard, 9)) << round;
        EXPECT_EQ(1, w.registered) << round;
        EXPECT_EQ(round + 1, w.creates) << round;  // registered once for both
        GuardLeaveChange(&w.guard, 2);
        Sleep(50);
        EXPECT_EQ(1, w.registered) << "one change is still counted";
        // The count of an ended process cleared by velquor-cli removes it too.
        GuardClearSlot(&w.guard, 9);
        EXPECT_TRUE(WaitUntil([&] { return w.registered == 0; }, 30000)) << round;
        EXPECT_TRUE(WaitUntil([&] { return w.destroys == round + 1; }, 30000)) << round;
    }
    EXPECT_EQ(0, w.wrongThread);
    ASSERT_TRUE(StopReasonWindow(&w, t));
}

TEST(SessionGuard, NoChangeBeginsWhenTheWindowsThreadNeverRegistersTheReason)
{
    // A window thread that does not answer (none was made, it is stuck): the
    // change is not counted once the wait is over, so an end can be agreed.
    static CliSessionGuard g;
    memset(&g, 0, sizeof g);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(0, GuardEnterChange(&g, 4));
    EXPECT_GE(GetTickCount64() - start, static_cast<ULONGLONG>(GUARD_REASON_WAIT_MS));
    EXPECT_FALSE(GuardChangesInFlight(&g));
    EXPECT_EQ(1, GuardAgreeToEnd(&g));
}

// Changes begin and end on many threads while the window's thread updates the
// reason: whenever a change may begin, the reason stands.
namespace {

struct Churn {
    ReasonWindow *w;
    int slot;
    std::atomic<int> *unprotected;
};

DWORD WINAPI ChurnSide(void *p)
{
    Churn *c = static_cast<Churn *>(p);
    for (int i = 0; i < 300; i++) {
        if (GuardEnterChange(&c->w->guard, c->slot)) {
            if (c->w->registered != 1)
                (*c->unprotected)++;
            GuardLeaveChange(&c->w->guard, c->slot);
        }
    }
    return 0;
}

}  // namespace

TEST(SessionGuard, TheReasonStandsForEveryChangeThatBeginsWhileOthersEnd)
{
    static ReasonWindow w;
    HANDLE window = StartReasonWindow(&w);
    ASSERT_TRUE(window != nullptr);
    std::atomic<int> unprotected{0};
    static Churn sides[4];
    HANDLE t[4];
    for (int i = 0; i < 4; i++) {
        sides[i] = {&w, i, &unprotected};
        t[i] = CreateThread(nullptr, 0, ChurnSide, &sides[i], 0, nullptr);
        ASSERT_TRUE(t[i] != nullptr);
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, t, TRUE, 120000));
    for (HANDLE h : t)
        CloseHandle(h);
    EXPECT_EQ(0, unprotected);
    EXPECT_GT(w.creates, 0);
    EXPECT_TRUE(WaitUntil([&] { return w.registered == 0; }, 30000));  // nothing counted any more
    EXPECT_EQ(0, w.wrongThread);
    ASSERT_TRUE(StopReasonWindow(&w, window));
}

// What an adapter's record says when the session's end cannot be held off for
// its change: the plain words when the window system is missing (never the
// system's message about a missing call), the system's reason otherwise.
TEST(SessionGuard, TheReasonNoChangeCanBeHeldOffSaysWhatIsMissing)
{
    struct Case {
        int windowSystemMissing;
        const char *systemReason;
        const char *detail;
    };
    const Case cases[] = {
        {1, "Procedure not found.",
         "not tested: the end of the Windows session cannot be held off: no window system is available"},
        {0, "Not enough memory resources are available to process this command.",
         "not tested: the end of the Windows session cannot be held off: Not enough memory "
         "resources are available to process this command."},
    };
    for (const Case &c : cases) {
        char out[300];
        FormatGuardMissing(c.windowSystemMissing, c.systemReason, out, sizeof out);
        EXPECT_STREQ(c.detail, out);
    }
}
