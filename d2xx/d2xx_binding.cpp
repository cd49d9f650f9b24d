// Binding of the driver library at run time. It is looked up only in the
// program's own folder and then the system folder, where the vendor's driver
// installs it: never in the current folder or along PATH, where a planted file of
// the same name would run inside the program.
#include "core/app_state.h"
#include "core/d2xx_api.h"
#include "core/front_end.h"
#include "d2xx/d2xx_binding.h"

static const wchar_t kLoadedLine[] = L"ftd2xx.dll loaded successfully.";
static const wchar_t kMissingLine[] =
    L"ERROR: ftd2xx.dll not found or required D2XX symbols are missing.";

// Looks up every entry point in slot order, stopping at the first required one
// that is missing (the rest, optional ones included, are then not looked up).
static bool ResolveEntryPoints(HMODULE module, D2xxApi *api)
{
#define VQ_D2XX_RESOLVE(name, params, required)                                            \
    api->name = reinterpret_cast<PFN_##name>(                                               \
        reinterpret_cast<void (*)()>(GetProcAddress(module, #name)));                       \
    if ((required) && !api->name)                                                           \
        return false;
    VQ_D2XX_ENTRY_POINTS(VQ_D2XX_RESOLVE)
#undef VQ_D2XX_RESOLVE
    return true;
}

void LoadD2xx()
{
    appState.d2xxModule = LoadLibraryExW(
        L"ftd2xx.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (appState.d2xxModule && ResolveEntryPoints(appState.d2xxModule, &appState.d2xx)) {
        AppendLog(kLoadedLine);
        return;
    }
    if (appState.d2xxModule)
        FreeLibrary(appState.d2xxModule);
    appState.d2xxModule = nullptr;
    appState.d2xx = D2xxApi{};
    AppendLog(kMissingLine);
}

void UnloadD2xx()
{
    if (appState.d2xxModule)
        FreeLibrary(appState.d2xxModule);
    appState.d2xxModule = nullptr;
}
