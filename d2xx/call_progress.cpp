// The counting wrappers: each calls the entry point it replaced, then counts.
#include "d2xx/call_progress.h"

#include <atomic>

#include "core/app_state.h"

static D2xxApi inner;  // the entry points the wrappers call
static std::atomic<uint64_t> returned{0};

template <typename Fn, Fn D2xxApi::*Slot>
struct CountedEntry;

template <typename... Args, FT_STATUS(WINAPI *D2xxApi::*Slot)(Args...)>
struct CountedEntry<FT_STATUS(WINAPI *)(Args...), Slot> {
    static FT_STATUS WINAPI Call(Args... args)
    {
        FT_STATUS status = (inner.*Slot)(args...);
        returned.fetch_add(1);
        return status;
    }
};

void StartDriverCallCount()
{
#define VQ_COUNT_SLOT(name, params, required)                                   \
    if (appState.d2xx.name && !inner.name) {                                     \
        inner.name = appState.d2xx.name;                                         \
        appState.d2xx.name = &CountedEntry<PFN_##name, &D2xxApi::name>::Call;   \
    }
    VQ_D2XX_ENTRY_POINTS(VQ_COUNT_SLOT)
#undef VQ_COUNT_SLOT
}

uint64_t DriverCallsReturned()
{
    return returned.load();
}
