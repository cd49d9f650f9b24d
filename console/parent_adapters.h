// The driver bound and its adapters listed, and the adapters a run takes: its
// slots filled, the adapters it leaves out named, twins marked, the identity
// signals of its own adapters added.
#pragma once

#include <cstdint>

#include "console/options.h"
#include "console/parent_run.h"

// 0 when the driver is bound (and recorded, when asked) and the adapters listed
// into the listing; otherwise the exit code, after saying why.
int LoadAndEnumerate(const CliOptions &o, CliListing *listing);
// The line that names a driver count velquor-cli cannot take whole.
void SayTooManyAdapters(uint32_t driverCount, const char *consequence);
// The run's slots from its listing: 0 when there is nothing to test (said why).
int SelectAdapters(const CliOptions &o, CliRun *run);
void AddRunIdentitySignals(CliRun *run);
void MarkTwins(CliRun *run);
