// TEST CONFIG WRITE in the main window.
#pragma once

// UI thread.
void StartConfigTest();
void OnConfigLabel();
void OnConfigDone();
