// Process entry of velquor-cli.exe: parses the command line and runs the role it
// names. Every role ends the process with its exit code.
#include <windows.h>

#include <cstdio>

#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_options.h"
#include "console/cli_record.h"

#ifndef VQ_VERSION_TEXT
#define VQ_VERSION_TEXT "0.0.0"
#endif

static void Print(HANDLE handle, const wchar_t *text)
{
    static char utf8[8192];
    ToUtf8(text, utf8, sizeof utf8);
    WriteText(handle, utf8);
}

static int Run(int argc, wchar_t **argv)
{
    static CliOptions options;
    ParseCliOptions(argc, argv, &options);
    switch (options.command) {
    case CLI_HELP:
        Print(GetStdHandle(STD_OUTPUT_HANDLE), kCliUsage);
        return CLI_EXIT_PASS;
    case CLI_VERSION:
        WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "velquor-cli " VQ_VERSION_TEXT "\r\n");
        return CLI_EXIT_PASS;
    case CLI_LIST:
        return RunCliList(options);
    case CLI_TEST:
        return RunCliTest(options);
    case CLI_CHILD:
        return RunCliChild(options);
    default: {
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        Print(err, L"velquor-cli: ");
        Print(err, options.error);
        Print(err, L"\r\n\r\n");
        Print(err, kCliUsage);
        return CLI_EXIT_USAGE;
    }
    }
}

int wmain(int argc, wchar_t **argv)
{
    ExitProcess(static_cast<UINT>(Run(argc, argv)));
}
