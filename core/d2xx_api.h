// The table of driver entry points the whole program calls through. LoadD2xx fills
// it once while the front end starts; nothing writes it again while a worker can run.
#pragma once

#include "common/d2xx_abi.h"

struct D2xxApi {
#define VQ_D2XX_SLOT(name, params, required) PFN_##name name;
    VQ_D2XX_ENTRY_POINTS(VQ_D2XX_SLOT)
#undef VQ_D2XX_SLOT
};

// FT_SetRts and FT_ClrRts share one signature and stand next to each other; RTS#
// control picks one of them by index: 0 asserts (pin low), 1 deasserts (pin high).
typedef FT_STATUS(WINAPI *PFN_RtsOp)(FT_HANDLE);
extern PFN_RtsOp D2xxApi::*const rtsPair[2];
