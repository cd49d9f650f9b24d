// Process entry of velquor-cli.exe: parses the command line and runs the role it
// names. Every role ends the process with its exit code.
#include <windows.h>

#include <cstdio>

#include "console/cli_history.h"
#include "console/cli_host.h"
#include "console/cli_io.h"
#include "console/cli_options.h"
#include "console/cli_record.h"
#include "console/cli_secret.h"
#include "console/cli_spool.h"
#include "d2xx/driver_recorder.h"

#ifndef VQ_VERSION_TEXT
#define VQ_VERSION_TEXT "0.0.0"
#endif

static void Print(HANDLE handle, const wchar_t *text)
{
    static char utf8[8192];
    ToUtf8(text, utf8, sizeof utf8);
    WriteText(handle, utf8);
}

// A folder the run writes into, created when missing (one level). False when it
// cannot be: that is a usage error, and nothing is tested (no driver call).
static int PrepareFolder(CliOptions *o, const wchar_t *folder, const wchar_t *error)
{
    if (!folder[0])
        return 1;
    CreateDirectoryW(folder, nullptr);
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 1;
    o->command = CLI_USAGE_ERROR;
    wcscpy(o->error, error);
    return 0;
}

// The --driver-trace folder (list and test) and the --log-dir folder (test).
static int PrepareFolders(CliOptions *o)
{
    if (o->command != CLI_LIST && o->command != CLI_TEST)
        return 1;
    if (!PrepareFolder(o, o->traceDir, L"unable to create the --driver-trace folder"))
        return 0;
    return o->command != CLI_TEST ||
           PrepareFolder(o, o->logDir, L"unable to create the --log-dir folder");
}

static int Run(int argc, wchar_t **argv)
{
    static CliOptions options;
    ParseCliOptions(argc, argv, &options);
    PrepareFolders(&options);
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
    case CLI_SYNC:
        return RunCliSync(options);
    case CLI_HISTORY:
        return RunCliHistory(options);
    case CLI_REPORT:
        return RunCliReport(options);
    default: {
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        // The reason may quote an argument: a connection string given where
        // something else was expected keeps its password hidden.
        static char reason[1024], masked[1024];
        ToUtf8(options.error, reason, sizeof reason);
        MaskSecrets(reason, nullptr, masked, sizeof masked);
        WriteText(err, "velquor-cli: ");
        WriteText(err, masked);
        Print(err, L"\r\n\r\n");
        Print(err, kCliUsage);
        return CLI_EXIT_USAGE;
    }
    }
}

int wmain(int argc, wchar_t **argv)
{
    int code = Run(argc, argv);
    // Every role has ended its driver calls by now: what is recorded goes out.
    StopDriverRecording();
    ExitProcess(static_cast<UINT>(code));
}
