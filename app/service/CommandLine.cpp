/*
 * Declares the client's options on the library's command-line parser and copies the parsed results
 * into StartOptions. declareCommandLine must run before parsing. storeCommandLine reads the parser
 * afterwards and uses optionValue to fall back to a default when an option is absent.
 */
#include "app/service/CommandLine.h"

#include "app/MessageTexts.h"
#include "app/ProductInfo.h"

namespace {
constexpr const char* kAndroidConfigPath = "/data/data/qnclient.ini";

// Found fills value only when the option was given; otherwise absent is returned. For example, no
// -c on Android yields kAndroidConfigPath.
wxString optionValue(const wxCmdLineParser& parser, const char* name, const wxString& absent)
{
    wxString value;
    return parser.Found(name, &value) ? value : absent;
}
} // namespace

void declareCommandLine(wxCmdLineParser& parser)
{
    parser.SetLogo(wxString::Format("%s %s, %s", makeProductDisplayName(), kClientVersion,
                                    kClientTagline));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language",
                     "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddOption("r", "redirect",
                     wxString("When used with ") + "argument t" +
                         ", redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    // -m has no long form or description; storeCommandLine maps it to traceMessages.
    parser.AddSwitch("m", wxEmptyString, wxEmptyString);
    parser.AddSwitch("n", "daemon", "run as a daemon");
    // Only "-" introduces an option.
    parser.SetSwitchChars("-");
}

void storeCommandLine(const wxCmdLineParser& parser, bool isAndroid, StartOptions& options)
{
    // For example, "-q zh-cn" is stored as "ZH-CN".
    options.language = optionValue(parser, "q", wxEmptyString).Upper();
    options.configPath = optionValue(parser, "c", isAndroid ? kAndroidConfigPath : "");
    options.controlCommand = optionValue(parser, "t", wxEmptyString);
    options.redirectPath = optionValue(parser, "r", wxEmptyString);
    options.help = parser.Found("h");
    options.admin = parser.Found("a");
    options.preferIPv6 = parser.Found("p");
    // autoFind is only ever cleared here, so without -e it keeps whatever value it already had.
    if (parser.Found("e"))
        options.autoFind = false;
    options.daemon = parser.Found("n");
    // Without -l the target is kSystemLoggerTarget, the same text as the struct's default.
    options.logTarget = optionValue(parser, "l", kSystemLoggerTarget);
    options.traceMessages = parser.Found("m");
}
