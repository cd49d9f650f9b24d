#include "tests/support/cli_line.h"

CliOptions ParseCliLine(std::vector<const wchar_t *> args)
{
    args.insert(args.begin(), L"velquor-cli");
    static CliOptions o;
    ParseCliOptions(static_cast<int>(args.size()), args.data(), &o);
    return o;
}
