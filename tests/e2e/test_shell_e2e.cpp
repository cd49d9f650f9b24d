// The real velquor.exe under Wine: start, look, close.
#include <gtest/gtest.h>

#include "tests/support/bench.h"
#include "tests/support/drive.h"

TEST(ShellEndToEnd, OpensTheMainWindowAndExitsWithZeroOnClose)
{
    Velquor v;
    ASSERT_TRUE(LaunchVelquor(BinDir(), {}, &v));
    // The buffer starts empty, so if no title is read, the comparison below fails.
    wchar_t title[64] = L"";
    GetWindowTextW(v.window, title, 64);
    EXPECT_STREQ(L"Velquor", title);
    RECT r;
    GetWindowRect(v.window, &r);
    EXPECT_EQ(880, r.right - r.left);
    EXPECT_EQ(890, r.bottom - r.top);
    EXPECT_EQ(L"READY", Text(FindWindowExW(v.window, nullptr, L"STATIC", L"READY")));
    CloseWindow(v);
    // A non-zero start value keeps an exit code that was never filled in from passing as 0.
    DWORD code = 1234;
    EXPECT_TRUE(WaitExit(&v, 15000, &code));
    EXPECT_EQ(0u, code);
    KillVelquor(&v);
}
