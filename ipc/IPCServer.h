#pragma once
// The server side of the local control interface: it takes text requests from local users
// and scripts and hands each one, with whether its sender may use the privileged
// commands, to the request processing, whose answer it sends back.

#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <wx/object.h>
#include <wx/string.h>

#include "app/StopSignal.h"

// One request as a channel received it. Only a socket peer running as root or as the
// service's own user is privileged; the named pipes carry no credentials, so their requests
// count as those of one unprivileged user of their own.
struct IPCRequest {
    static constexpr uid_t kNoUid = static_cast<uid_t>(-1);

    wxString text;
    bool privileged;
    uid_t uid = kNoUid; // the socket peer's
};

// Who answers a request; called on the channel threads, blocks until the answer is ready.
using RequestProcessor = std::function<wxString(const IPCRequest&)>;

// Called by stop() before it waits for the channel threads: from then on the processor
// must return ("ERROR: Service stopping") instead of blocking, or stop() cannot end.
using StopNotice = std::function<void()>;

// Where the channels live on disk.
struct IPCPaths {
    std::string requestPipe;
    std::string responsePipe;
    std::string socketDirectory;
    std::string socketPath; // inside socketDirectory
};

// The paths of the running client: the platform's pipes and the fixed socket.
IPCPaths standardIPCPaths();

class IPCServer : public wxObject {
public:
    IPCServer(IPCPaths paths, RequestProcessor processor, bool isService, StopNotice onStopping);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates the channels and starts their threads; false when the client cannot be
    // reached at all.
    virtual bool start() = 0;

    // Ends the channel threads' waits (stopSignal) and gives the stop notice, once; a server
    // adds waiting for all its channel threads. Called at shutdown; further calls change
    // nothing.
    virtual void stop();

    const bool isService; // the client runs as a daemon

protected:
    // The body of pipeThread: serves the named pipes until the server stops.
    virtual void connectionThreadRoutine() = 0;

    // Stopped once, by stop: every channel thread tests it, and its waits on pipes and
    // sockets wait on it. A server restarts it as it starts.
    StopSignal stopSignal;
    std::thread pipeThread;
    const IPCPaths paths;
    const RequestProcessor processor;

private:
    const StopNotice onStopping;
    std::once_flag stopNoticeGiven;
};
