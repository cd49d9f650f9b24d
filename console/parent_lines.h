// The reader of one test process's standard output.
#pragma once

#include <windows.h>

// The reader thread of a slot's child (its parameter is the slot): applies each
// line to the slot, then sets its run's childEnded.
DWORD WINAPI ReadChild(void *parameter);
