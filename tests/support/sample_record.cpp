#include "tests/support/sample_record.h"

#include <cstring>

CliRecord SampleCliRecord()
{
    CliRecord r = {};
    strcpy(r.time, "2026-12-16T20:31:05Z");
    strcpy(r.station, "BENCH-7");
    strcpy(r.toolVersion, "1.0.0");
    r.port = 0x1011;
    strcpy(r.serial, "VQ000001");
    strcpy(r.description, "Virtual FT232R (genuine)");
    strcpy(r.chip, "FT232R");
    strcpy(r.vidPid, "0403:6001");
    strcpy(r.test, "1M");
    r.size = 65536;
    strcpy(r.pattern, "all");
    strcpy(r.verdict, "PASS");
    r.originalMaxPower = -1;
    r.bauds[0] = {1, 393216, 393216, 0, 0, 96708, 4066};
    return r;
}
