// Progress of the conversation with the driver: how many calls have returned.
// A process whose count stands still for a long time is stuck inside a call
// (a driver that never answers), whatever its timers still say.
#pragma once

#include <cstdint>

// Puts a counting wrapper in front of every entry point the binding found
// (after LoadD2xx and after any recording has wrapped them). Call it once,
// before any worker runs.
void StartDriverCallCount();

// Driver calls that have returned since StartDriverCallCount.
uint64_t DriverCallsReturned();
