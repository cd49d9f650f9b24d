// velquor-cli's command line parsed as the program parses it, for the tests of
// what a line sets or refuses.
#pragma once

#include <vector>

#include "console/options.h"

// args after the program's name. The options are kept in one static record (a
// CliOptions is large), so each call overwrites what the last one returned.
CliOptions ParseCliLine(std::vector<const wchar_t *> args);
