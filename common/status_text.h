// What a driver status means, in a few words for a person reading a record or a
// log: a bare number tells a line engineer nothing.
#pragma once

#include <cstdint>

// "in use or not opened" for 3, "input/output error, often unplugged" for 4, the
// driver's own sense of every other status it defines, and "unknown status" for
// any other value. Never null; 0 gives "no error".
const char *DriverStatusMeaning(uint32_t status);
