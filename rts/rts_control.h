// RTS# line control on the UI thread: assert, deassert and the toggle test.
#pragma once

#include <windows.h>

void SetRtsLevel(int assert);
bool EnsureRtsHandle();
void OnRtsToggleCommand();
void OnRtsTimer(UINT_PTR timerId);
