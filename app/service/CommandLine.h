#pragma once
// The client's command line: the option table and what each option sets.

#include <wx/cmdline.h>
#include <wx/string.h>

// What the command line chose. Defaults are those of a start without options.
struct StartOptions {
    wxString configPath;     // c
    wxString controlCommand; // t
    wxString redirectPath;   // r
    wxString language;       // q, upper-cased
    wxString logTarget = "OSEventLog"; // l; "OSEventLog" means the system logger
    bool help = false;       // h
    bool admin = false;      // a
    bool preferIPv6 = false; // p
    bool autoFind = true;    // cleared by e
    bool daemon = false;     // n
    bool traceMessages = false; // m
};

inline constexpr const char* kSystemLoggerTarget = "OSEventLog";

// Sets the logo and declares the option table on `parser`.
void declareCommandLine(wxCmdLineParser& parser);

// Stores the parsed values; `isAndroid` selects the Android default configuration file.
void storeCommandLine(const wxCmdLineParser& parser, bool isAndroid, StartOptions& options);
