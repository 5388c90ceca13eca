#pragma once
// Debug Mode: a span of time marked in the system log while exactly one server is connected.
// Switching it on gives the span a marker (the time in microseconds) and tells the client
// driver; switching it off tells the driver again and then cuts the system-log lines from
// "<marker>, 1" to "<marker>, 0" out into the output file for the user to hand on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <wx/event.h>
#include <wx/string.h>

#include "app/ThreadEvents.h"

// The lines of `log` from one that holds "<marker>, 1" up to and including the next one that
// holds "<marker>, 0" (or the end), for every such span, each with its line end.
std::string cutDebugSpans(std::istream& log, const std::string& marker);

class DebugMode {
public:
    struct Context {
        // The connection manager's count of connections.
        std::function<std::size_t()> connectionCount;
        // Creates the client driver when there is none.
        std::function<void()> ensureClientDriver;
        // Microseconds since the Unix epoch.
        std::function<std::int64_t()> nowMicroseconds;
        // The system log that the driver side writes to, and the file the span is cut into.
        std::string systemLogPath = "/var/log/syslog";
        std::string outputPath = "/tmp/quorlan_driver.log";
        // How long the driver side's last lines take to reach the system log.
        std::chrono::milliseconds settleTime{1000};
    };

    explicit DebugMode(Context context);
    DebugMode(const DebugMode&) = delete;
    DebugMode& operator=(const DebugMode&) = delete;

    // Main thread.
    void bindEventHandlers(bool bind);

private:
    void handleDebugModeRequest(wxThreadEvent& event);
    void handleDebugModeFinished(wxThreadEvent& event);

    // Writes the cut lines through a new file of mode 0600 that replaces the output path
    // (whatever stood there, a link included, is replaced, never followed). Failures go to
    // standard error and to the client's log.
    void writeDebugLog();

    Context context;
    bool debugMode = false;
    // The marker of the current or the last span.
    wxString debugMarker;
    BoundEventTable<DebugMode> events;
};
