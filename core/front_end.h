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
// Called just before an adapter is opened: enumerates again and checks that the
// adapter listed at this position is still attached as listed, and updates the
// driver index to open it by. When it is not, the front end tells the user,
// brings its list up to date and returns 0: nothing may be opened then.
int ConfirmPickedAdapter(int position);
