// Process entry: runs the main window and ends the process with its exit code.
#include <windows.h>

#include "window/main_window.h"

[[noreturn]] static void AppMain()
{
    uint32_t code = RunMainWindow(GetModuleHandleW(nullptr));
    WaitForWorkerBeforeExit();
    ExitProcess(code);
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    AppMain();
}
