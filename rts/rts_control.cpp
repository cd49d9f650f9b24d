// Placeholder until RTS# control lands: the buttons do nothing.
#include "rts/rts_control.h"

void SetRtsLevel(int) {}
bool EnsureRtsHandle() { return false; }
void OnRtsToggleCommand() {}
void OnRtsTimer(UINT_PTR) {}
