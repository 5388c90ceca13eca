/*
 * A wxLog target that sends each record to syslog at a priority derived from its level. On Android
 * it instead prints the record to stdout, prefixed by the local time in the locale's %c form.
 */
#include "app/PosixEventLog.h"

#include <cstdio>
#include <ctime>
#include <syslog.h>

int syslogPriority(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
    case wxLOG_Error:
        return LOG_ERR;
    case wxLOG_Warning:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

PosixEventLog::PosixEventLog(bool isAndroid) : isAndroid(isAndroid) {}

PosixEventLog::~PosixEventLog()
{
    closelog();
}

void PosixEventLog::DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const char* message = utf8.data() != nullptr ? utf8.data() : ""; // unconvertible: sent empty

    if (!isAndroid) {
        syslog(syslogPriority(level), "%s", message);
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[1000];
    // strftime returns 0 when the text does not fit, and then the buffer's contents are
    // unspecified, so the stamp is emptied.
    if (std::strftime(stamp, sizeof stamp, "%c", &local) == 0)
        stamp[0] = '\0';
    std::printf("%s: %s\n", stamp, message);
    std::fflush(stdout);
}
