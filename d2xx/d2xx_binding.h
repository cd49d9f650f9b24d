// Run-time binding of the driver library.
#pragma once

// Binds ftd2xx.dll from the program's own folder or the system folder and logs
// one line saying whether every required entry point was found.
void LoadD2xx();

// Releases the library bound by LoadD2xx (when the front end ends).
void UnloadD2xx();
