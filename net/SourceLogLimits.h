#pragma once
// The rate limits (app/LogRateLimit.h) of the lines that a server's input brings about on its
// connection: a hello refused, a message too short for its type, a notice, the lines that
// say how the connection ended, and the rest.
//
// A connection made for a configured entry has a set of its own. The servers that announced
// themselves (sockets that dialled in, multicast DNS answers) share one set per source (the
// per-source key of PeerSource.h), kept for 10 seconds after the source's last connection
// has ended: a peer that reconnects again and again meets the limits it left instead of
// fresh ones, so that it writes at most one line a second of each kind whatever it does.
//
// Locks: each set's and the sources' lock is taken alone or under the connection manager's
// mapLock, and nothing is called under them; a set's count lines are written after them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <wx/log.h>
#include <wx/string.h>

#include "app/LogRateLimit.h"

class LogLimitSet {
public:
    // `subject` follows each kind in the count lines: "on connection 3", "from 10.0.0.7".
    explicit LogLimitSet(wxString subject);
    LogLimitSet(const LogLimitSet&) = delete;
    LogLimitSet& operator=(const LogLimitSet&) = delete;

    // The limit of one kind of line, made at the first call and the same for as long as the
    // set lives; its lines and count lines go out at `level`, so a kind is asked for at one
    // level only. Any thread. The kinds are the client's own few texts.
    LogRateLimit& limit(const char* kind, wxLogLevel level);

private:
    const wxString subject;
    std::mutex lock;
    std::map<std::string, std::unique_ptr<LogRateLimit>> limits; // by kind; guarded by lock
};

class SourceLogLimits {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How long a source's limits outlive its last connection.
    static constexpr auto kLinger = std::chrono::seconds(10);
    // Sources kept at once. The announced connections are far fewer; a source beyond this
    // takes the place of the one whose last connection ended first, or, when every source
    // kept has a connection, gets a set of its own.
    static constexpr std::size_t kMaxSources = 256;

    explicit SourceLogLimits(Clock clock = &std::chrono::steady_clock::now);
    ~SourceLogLimits();
    SourceLogLimits(const SourceLogLimits&) = delete;
    SourceLogLimits& operator=(const SourceLogLimits&) = delete;

    // The set of `source` for one of its connections, which keeps it while it holds it.
    std::shared_ptr<LogLimitSet> take(const std::string& source);
    // Lets go of the sets whose source's last connection ended kLinger ago: their counts of
    // lines left out are written now.
    void sweep();
    // Sources kept now.
    std::size_t size() const;

private:
    struct State;
    const std::shared_ptr<State> state;
};
