// The single instance of the state record, zeroed at process start but for
// configDeviceIndex.
#include "core/app_state.h"

AppState appState;

PFN_RtsOp D2xxApi::*const rtsPair[2] = {&D2xxApi::FT_SetRts, &D2xxApi::FT_ClrRts};
