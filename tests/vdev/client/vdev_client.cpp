// A second process for the virtual library's cross-process tests: it loads
// bin\ftd2xx.dll (beside this exe) with the scenario named by VQ_VDEV_SCENARIO,
// which it inherits from the test, and does one job. The exit code is the result.
//
//   vdev_client open INDEX            FT_Open's status (the adapter is closed again)
//   vdev_client flags INDEX           FT_GetDeviceInfoDetail's flags, or 1000 + its status
//   vdev_client hold INDEX READY GO   opens INDEX, sets the named event READY, waits
//                                     (up to 2 minutes) for the named event GO, closes;
//                                     0, or 100 + the open's status (READY is set anyway)
//   vdev_client program ROUNDS READY GO INDEX...
//                                     opens the adapters, sets READY, waits for GO (each
//                                     "-" for none), then, ROUNDS times over, programs
//                                     each with MaxPower 100 + round; after every program
//                                     reads the state file and checks each of its adapters'
//                                     lines shows its latest value. 0, or the number of
//                                     failed programs and lost values, or 200 + a setup failure
#include "core/d2xx_api.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

D2xxApi api;

bool Bind()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    std::wstring dll(path, n);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"ftd2xx.dll";
    HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return false;
#define VQ_BIND(name, params, required) \
    api.name = reinterpret_cast<PFN_##name>(reinterpret_cast<void *>(GetProcAddress(m, #name)));
    VQ_D2XX_ENTRY_POINTS(VQ_BIND)
#undef VQ_BIND
    return api.FT_Open && api.FT_EE_Program;
}

std::string ReadAll(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::string out;
    char buf[8192];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    CloseHandle(h);
    return out;
}

// MaxPower of adapter `index` in the state file text, -1 when it has no line.
int PersistedMaxPower(const std::string &state, int index)
{
    std::string key = "adapter=" + std::to_string(index) + " maxpower=";
    size_t at = 0;
    while (at < state.size()) {
        if (state.compare(at, key.size(), key) == 0)
            return std::atoi(state.c_str() + at + key.size());
        size_t nl = state.find('\n', at);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return -1;
}

struct Strings {
    char manufacturer[64], manufacturerId[32], description[128], serialNumber[64];
};

void PrepareRecord(FT_PROGRAM_DATA *d, Strings *s)
{
    *d = FT_PROGRAM_DATA();
    d->Signature1 = 0;
    d->Signature2 = 0xFFFFFFFF;
    d->Version = 2;
    d->Manufacturer = s->manufacturer;
    d->ManufacturerId = s->manufacturerId;
    d->Description = s->description;
    d->SerialNumber = s->serialNumber;
}

HANDLE NamedEvent(const char *name, DWORD access)
{
    return std::string(name) == "-" ? nullptr : OpenEventA(access, FALSE, name);
}

int Program(int rounds, const char *readyName, const char *goName, const std::vector<int> &indexes)
{
    HANDLE ready = NamedEvent(readyName, EVENT_MODIFY_STATE);
    HANDLE go = NamedEvent(goName, SYNCHRONIZE);
    wchar_t scenario[1024];
    DWORD n = GetEnvironmentVariableW(L"VQ_VDEV_SCENARIO", scenario, 1024);
    if (n == 0 || n >= 1024)
        return 201;
    std::wstring statePath = std::wstring(scenario, n) + L".state";
    std::vector<FT_HANDLE> handles;
    for (int index : indexes) {
        FT_HANDLE h = nullptr;
        if (api.FT_Open(index, &h) != FT_OK)
            return 202;
        handles.push_back(h);
    }
    // Start together with the other clients, so that their programs overlap.
    if (ready)
        SetEvent(ready);
    if (go && WaitForSingleObject(go, 120000) != WAIT_OBJECT_0)
        return 203;
    int failures = 0;
    for (int round = 1; round <= rounds; round++) {
        for (size_t k = 0; k < handles.size(); k++) {
            FT_PROGRAM_DATA d;
            Strings s;
            PrepareRecord(&d, &s);
            if (api.FT_EE_Read(handles[k], &d) != FT_OK) {
                failures++;
                continue;
            }
            d.MaxPower = static_cast<WORD>(100 + round);
            if (api.FT_EE_Program(handles[k], &d) != FT_OK)
                failures++;
            // Every adapter of ours shows its latest value: this round's for those
            // done, the last round's (or the starting 90) for the others.
            std::string state = ReadAll(statePath);
            for (size_t j = 0; j < indexes.size(); j++) {
                int want = j <= k ? 100 + round : round > 1 ? 100 + round - 1 : 90;
                int seen = PersistedMaxPower(state, indexes[j]);
                if (seen != want) {
                    std::fprintf(stderr, "round %d adapter %d: state shows %d, want %d\n", round, indexes[j], seen, want);
                    failures++;
                }
            }
        }
    }
    for (FT_HANDLE h : handles)
        api.FT_Close(h);
    return failures;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 210;
    if (!Bind())
        return 211;
    std::string job = argv[1];
    int index = std::atoi(argv[2]);
    if (job == "open") {
        FT_HANDLE h = nullptr;
        FT_STATUS s = api.FT_Open(index, &h);
        if (s == FT_OK)
            api.FT_Close(h);
        return static_cast<int>(s);
    }
    if (job == "flags") {
        DWORD flags = 0, type = 0, id = 0, loc = 0;
        char serial[32], description[96];
        FT_HANDLE h = nullptr;
        FT_STATUS s = api.FT_GetDeviceInfoDetail(static_cast<DWORD>(index), &flags, &type, &id, &loc, serial,
                                                 description, &h);
        return s == FT_OK ? static_cast<int>(flags) : 1000 + static_cast<int>(s);
    }
    if (job == "hold" && argc == 5) {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
        HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
        if (!ready || !go)
            return 212;
        FT_HANDLE h = nullptr;
        FT_STATUS s = api.FT_Open(index, &h);
        SetEvent(ready);
        if (s != FT_OK)
            return 100 + static_cast<int>(s);
        WaitForSingleObject(go, 120000);
        return api.FT_Close(h) == FT_OK ? 0 : 213;
    }
    if (job == "program" && argc >= 6) {
        std::vector<int> indexes;
        for (int i = 5; i < argc; i++)
            indexes.push_back(std::atoi(argv[i]));
        return Program(index, argv[3], argv[4], indexes);
    }
    return 210;
}
