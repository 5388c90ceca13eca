/*
 * Runs the console application. createApplication builds it only after enableApplicationCreation
 * has been called; it also ignores SIGPIPE and installs the SIGTERM watcher. OnInit lets the base
 * class parse the command line, which calls back into OnInitCmdLine and then OnCmdLineParsed or
 * OnCmdLineError. It then records how the program was invoked and continues in OnInitImpl.
 */
#include "app/service/ConsoleApplication.h"

#include <csignal>
#include <cstdio>
#include <syslog.h>
#include <wx/cmdline.h>
#include <wx/stdpaths.h>

#include "app/Platform.h"
#include "app/ThreadEvents.h"

namespace {
bool applicationCreationEnabled = false;
}

ConsoleApplication::ConsoleApplication()
{
    openEventSink(this);
}

bool ConsoleApplication::OnInit()
{
    // The library parses the command line and calls back with the result.
    if (!wxAppConsole::OnInit())
        return false;
    invokedAs = argv[0];
    executablePath = wxStandardPaths::Get().GetExecutablePath();
    return OnInitImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    declareCommandLine(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    storeCommandLine(parser, platform().isAndroid != 0, options);
    return true;
}

// A command line that does not parse is a failed start.
bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    // The exit code is set before the base handler reports the error.
    platform().exitCode = 1;
    return wxAppConsole::OnCmdLineError(parser);
}

wxAppConsole* createApplication()
{
    if (!applicationCreationEnabled)
        return nullptr;
    auto* application = new ConsoleApplication();
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    SigtermWatcher::install();
    return application;
}

void enableApplicationCreation()
{
    applicationCreationEnabled = true;
}

void logAssertFailure(const wxString& file, int line, const wxString& function,
                      const wxString& condition, const wxString& message)
{
    const wxString text = "assert:" + file + "," + wxString::Format("%i", line) + "," + function +
                          "," + condition + "," + message;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The text is passed through "%s", so a percent sign in a condition or message is printed as
    // it is, not read as a format.
    syslog(LOG_ERR, "%s", utf8.data());
    std::fprintf(stderr, "%s\n", utf8.data());
}
