// The log pane keeps every line of a long shift: an edit control's default text
// limit (about 32K characters) would silently refuse every line after it.
// LogPaneBench (disabled here; bench/log-bench.sh runs it) prints what one more
// line costs when the pane already holds 1 MiB and 16 MiB of text.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "core/app_state.h"
#include "core/front_end.h"
#include "tests/support/window_fixture.h"

namespace {

class LogPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = CreateTestMainWindow();
        ASSERT_NE(nullptr, window);
    }
    void TearDown() override { CloseTestMainWindow(); }
    HWND window = nullptr;
};

// A log-like line of about 100 characters that names its number.
std::wstring NumberedLine(int n)
{
    return L"Testing 3000000 baud, pattern 0x55 - line " + std::to_wstring(n) +
           L" of a long shift, kept whole in the log pane ........";
}

int LogLength() { return GetWindowTextLengthW(appState.logEdit); }

}  // namespace

TEST_F(LogPane, MoreThanAMegabyteOfLinesIsKeptToTheLastLine)
{
    // The limit asked for at creation is the largest a multiline edit holds.
    EXPECT_GE(static_cast<unsigned long long>(SendMessageW(appState.logEdit, EM_GETLIMITTEXT, 0, 0)),
              0x7FFFFFFEull);

    const size_t before = static_cast<size_t>(LogLength());
    size_t appended = 0;
    int n = 0;
    while (appended <= (1u << 20)) {  // more than 1 MiB of characters (2 MiB of UTF-16)
        std::wstring line = NumberedLine(++n);
        AppendLog(line.c_str());
        appended += line.size() + 2;
    }
    const std::wstring last = L"the very last line: " + std::to_wstring(n);
    AppendLog(last.c_str());
    appended += last.size() + 2;

    std::wstring text = LogPaneText();
    ASSERT_EQ(before + appended, text.size()) << "lines were refused";
    // The pane ends with the last line, whole, after the line before it.
    std::wstring tail = NumberedLine(n) + L"\r\n" + last + L"\r\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    // ... and still holds the first one appended here.
    EXPECT_EQ(NumberedLine(1) + L"\r\n", text.substr(before, NumberedLine(1).size() + 2));
}

// bench/log-bench.sh: the time of one AppendLog with 1 MiB and 16 MiB of text in
// the pane. Prints figures, asserts only that the lines were kept.
TEST_F(LogPane, DISABLED_AppendCostAtOneAndSixteenMegabytes)
{
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    const size_t sizes[] = {1u << 20, 16u << 20};
    const int kTimed = 200;
    for (size_t target : sizes) {
        // Fill the pane to the size in one go (appending line by line would take
        // longer than the measurement), then time single lines at its end.
        std::wstring fill;
        fill.reserve(target + 128);
        int n = 0;
        while (fill.size() < target)
            fill += NumberedLine(++n) + L"\r\n";
        SetWindowTextW(appState.logEdit, fill.c_str());
        ASSERT_EQ(fill.size(), static_cast<size_t>(LogLength()));
        double worst = 0, total = 0;
        for (int i = 0; i < kTimed; i++) {
            std::wstring line = NumberedLine(n + 1 + i);
            LARGE_INTEGER t0, t1;
            QueryPerformanceCounter(&t0);
            AppendLog(line.c_str());
            QueryPerformanceCounter(&t1);
            double ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(freq.QuadPart);
            total += ms;
            if (ms > worst)
                worst = ms;
        }
        std::wstring text = LogPaneText();
        std::wstring lastLine = NumberedLine(n + kTimed) + L"\r\n";
        EXPECT_EQ(lastLine, text.substr(text.size() - lastLine.size()));
        printf("log: %5.1f MiB in the pane: one line %.3f ms on average, %.3f ms at worst (%d lines)\n",
               static_cast<double>(fill.size()) / (1 << 20), total / kTimed, worst, kTimed);
        fflush(stdout);
    }
}
