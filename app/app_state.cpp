// The single instance of the state record, zeroed at process start but for
// configDeviceIndex.
#include "app/app_state.h"

AppState appState;
