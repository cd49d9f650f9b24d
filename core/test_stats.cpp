#include "core/test_stats.h"

TestStats EmptyTestStats()
{
    TestStats stats = {};
    stats.firstMismatchOffset = -1;
    return stats;
}
