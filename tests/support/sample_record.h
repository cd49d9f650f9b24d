// A plain record of one adapter tested at one baud, as the record tests start
// from: they change the fields their case is about.
#pragma once

#include "records/record.h"

// VQ000001 at 0x1011 on BENCH-7, 1M with all patterns of 64 KiB, PASS; no lot,
// no configuration read.
CliRecord SampleCliRecord();
