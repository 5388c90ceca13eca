#pragma once
// Lines that outside input brings about, at most one a second.
//
// A server, a network peer or a local user can make the client write the same kind of line
// once for every message, connection or request it sends. A limit stands for one kind of
// line from one source (a connection, a listener's peers, the control channel): it lets the
// first line through and then at most one a second, and counts the lines it leaves out. A
// line left out is never built: its format and arguments are not even evaluated. The count
// is a line of its own, in one form for every kind:
//     "<kind>: <n> more left out in the last <s> s"
// written right after the next line of the kind, or when the limit ends with its source
// (the owner's destruction, or a close that the owner reports with logLeftOut).
//
// A limit has one level, given when it is made: its lines and its count lines are written at
// it, so that a count never goes out at another level than the lines it counts. A line that
// goes out as something else first (a message box, which the console then logs at message
// level) passes the same gate with its own way of writing.
//
// Any thread: a connection's receive, dispatch and handler threads may share one limit. Its
// lock is the innermost of all (only the clock is read under it), so a limit may be used
// under any other lock; the lines themselves are written outside it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <wx/log.h>
#include <wx/string.h>

#include "app/Log.h"

class LogRateLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `kind` names the lines in the count line ("Messages too short for their type on
    // connection 3"); the lines and their counts go out at `level`.
    LogRateLimit(wxString kind, wxLogLevel level, Clock clock = &std::chrono::steady_clock::now);
    // Writes the count of the lines left out since the last one written.
    ~LogRateLimit();
    LogRateLimit(const LogRateLimit&) = delete;
    LogRateLimit& operator=(const LogRateLimit&) = delete;

    wxLogLevel level() const { return lineLevel; }

    // The gate. When a line of the kind may go out now, hands what `build` makes to `write`,
    // and then the count line of those left out before it, if any. Otherwise the line is
    // counted as left out, and neither is called.
    template <typename Build, typename Write>
    void gate(Build&& build, Write&& write)
    {
        writeAdmitted(admit(), build, write);
    }
    // Writes the count of the lines left out since the last one written at the limit's level,
    // if any, and starts the count anew: the source has ended.
    void logLeftOut();

private:
    friend class ConnectionLogLimits;

    // The count line to write right after a line admitted now ("" when none was left out),
    // or none when the line is left out and counted.
    std::optional<wxString> admit();
    template <typename Build, typename Write>
    static void writeAdmitted(const std::optional<wxString>& leftOut, Build& build, Write& write)
    {
        if (leftOut) {
            write(build());
            if (!leftOut->empty())
                write(*leftOut);
        }
    }
    wxString countLine(std::chrono::steady_clock::time_point now) const; // with lock held

    const wxString kind;
    const wxLogLevel lineLevel;
    const Clock clock;
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> lastWritten; // guarded by lock
    std::uint64_t leftOut = 0;                                        // guarded by lock
};

// One limit per connection for a kind of line that the client writes on behalf of many
// connections (a hook's outcome, a failed bind's message box): one server's lines never hold
// back another's. A connection's limit ends with forget(), when the connection has gone, so
// the table holds the live connections only. Any thread.
class ConnectionLogLimits {
public:
    explicit ConnectionLogLimits(wxString kind, wxLogLevel level = wxLOG_Message);

    // LogRateLimit::gate, on the connection's limit (made on its first line).
    template <typename Build, typename Write>
    void gate(std::uint16_t connectionId, Build&& build, Write&& write)
    {
        LogRateLimit::writeAdmitted(admit(connectionId), build, write);
    }
    // Whether the connection's limit admits a line now, and the count line to write after it
    // ("" when none was left out): for a decision that covers several lines, such as the
    // outcome lines of one run of hooks. The count line goes out at the level given here.
    std::optional<wxString> admit(std::uint16_t connectionId);
    // Ends the connection's limit, writing the count of the lines it left out.
    void forget(std::uint16_t connectionId);

private:
    const wxString kind;
    const wxLogLevel level;
    std::mutex lock;
    std::unordered_map<std::uint16_t, std::unique_ptr<LogRateLimit>> limits; // guarded by lock
};

// Writes the line of the format and arguments at the level of `limit` when the limit admits
// it, and then the count of those left out before it; the arguments are evaluated only then.
#define QN_LOG_WITHIN(limit, ...)                                                             \
    do {                                                                                     \
        LogRateLimit& qnLimit = (limit);                                                     \
        qnLimit.gate([&] { return wxString::Format(__VA_ARGS__); },                          \
                     [&](const wxString& qnLine) { QN_LOG_AT(qnLimit.level(), "%s", qnLine); }); \
    } while (false)
