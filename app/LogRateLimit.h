#pragma once
// Lines that outside input brings about, at most one a second.
//
// A server, a network peer or a local user can make the client write the same kind of line
// once for every message, connection or request it sends. A limit stands for one kind of
// line from one source (a connection, a listener's peers, the control channel): it lets the
// first line through and then at most one a second, and counts the lines it leaves out. The
// count is a line of its own, in one form for every kind:
//     "<kind>: <n> more left out in the last <s> s"
// written right after the next line of the kind, or when the limit ends with its source
// (the owner's destruction, or a close that the owner reports with logLeftOut).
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
    // connection 3"); the count written at the end goes out at `level`.
    explicit LogRateLimit(wxString kind, wxLogLevel level = wxLOG_Message,
                          Clock clock = &std::chrono::steady_clock::now);
    // Writes the count of the lines left out since the last one written.
    ~LogRateLimit();
    LogRateLimit(const LogRateLimit&) = delete;
    LogRateLimit& operator=(const LogRateLimit&) = delete;

    // When a line of the kind may be written now: the count line to write right after it,
    // "" when none was left out. Otherwise none, and the line is counted as left out.
    std::optional<wxString> admit();
    // Hands `line` to `write` when the limit admits it, and then the count of those left out
    // before it: for lines that go out as something else first (a message box).
    template <typename Write>
    void pass(const wxString& line, Write write)
    {
        if (const std::optional<wxString> leftOut = admit()) {
            write(line);
            if (!leftOut->empty())
                write(*leftOut);
        }
    }
    // The count line of the lines left out since the last one written ("" when none), for an
    // owner that writes it its own way; the count starts anew.
    wxString takeLeftOut();
    // Writes takeLeftOut() at the limit's level when it is not "": the source has ended.
    void logLeftOut();

private:
    wxString countLine(std::chrono::steady_clock::time_point now) const; // with lock held

    const wxString kind;
    const wxLogLevel level;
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

    // As LogRateLimit::admit, for the connection's limit (made on its first line).
    std::optional<wxString> admit(std::uint16_t connectionId);
    // Ends the connection's limit, writing the count of the lines it left out.
    void forget(std::uint16_t connectionId);

private:
    const wxString kind;
    const wxLogLevel level;
    std::mutex lock;
    std::unordered_map<std::uint16_t, std::unique_ptr<LogRateLimit>> limits; // guarded by lock
};

// Writes the line of `logCall` (QN_LOG_WARNING and the rest, with its format and arguments)
// when `limit` admits it, and then the count of those left out before it at the same level.
#define QN_LOG_LIMITED(limit, logCall, ...)                                                  \
    do {                                                                                     \
        if (const std::optional<wxString> qnLeftOut = (limit).admit()) {                     \
            logCall(__VA_ARGS__);                                                            \
            if (!qnLeftOut->empty())                                                         \
                logCall("%s", *qnLeftOut);                                                   \
        }                                                                                    \
    } while (false)
