// What every front end (the window, the console) provides to the subsystems
// below it. Each front end defines these functions; the subsystems call them on
// the front end's own thread only, never from a worker.
#pragma once

#include <cstdint>

// Appends text as one log line. Null text does nothing.
void AppendLog(const wchar_t *text);
// Enables (non-zero) or disables the controls that start tests or change the
// selection, where the front end has any.
void SetTestControlsEnabled(int enable);
// Shows the current configuration verdict wherever the front end shows it.
void ShowConfigVerdictLabel();
// The device list position of the adapter the user picked, or -1 for none.
int SelectedDeviceIndex();
