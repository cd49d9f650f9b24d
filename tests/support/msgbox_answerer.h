// Answers the next message box captioned "Velquor" that this process shows, from
// a thread of its own (a modal box blocks the thread that opened it).
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

struct MessageBoxAnswerer {
    std::atomic<int> seen{0};
    std::wstring text;  // valid once seen is 1
    std::thread worker;
};

// Starts watching for up to timeoutMs; the box's text is kept, then OK is pressed.
void StartAnswering(MessageBoxAnswerer *a, DWORD timeoutMs = 20000);
// Waits for the watcher to finish; returns whether a box was seen.
bool FinishAnswering(MessageBoxAnswerer *a);
