#pragma once
// What the control interface needs of the application object: its configuration, its
// records of the connections and their devices, and a few facts of the running service.

#include <cstdint>
#include <functional>
#include <wx/string.h>

#include "app/Application.h"
#include "app/ConnectionState.h"
#include "app/PinDisplay.h"

class ControlHost {
public:
    virtual ~ControlHost() = default;

    virtual Application& application() = 0;
    // Runs `reader` with the records' lock held; the reader must not post back into the
    // records or wait for another thread. Main thread or any thread.
    virtual void readRecords(const std::function<void(const ConnectionStates&)>& reader) = 0;
    // The server key of a connection, following the qualification settings.
    virtual wxString serverKey(const ConnectionEvent& connection) = 0;
    // Whether the service runs as a daemon.
    virtual bool isService() const = 0;
    // The start setting of Auto-Find, the default of "/General/AutoFind".
    virtual bool autoFindDefault() const = 0;
    // The name the client was started with (its first command-line argument).
    virtual wxString programName() const = 0;
    // Makes the shutdown delete every configuration entry.
    virtual void setDeleteConfigOnExit() = 0;
    // The client-state document, with or without the servers' rendezvous pins; empty where
    // it is not available.
    virtual wxString clientStateDocument(PinDisplay pins) = 0;
};
