#pragma once
// The local control interface as one object: the channels, the hand-off of their requests
// to the main thread, the command layer and its waiters. The application object creates
// it at start-up and stops it in the last step of the shutdown.

#include <memory>

#include "ipc/CommandDispatcher.h"
#include "ipc/IPCServer.h"
#include "ipc/RequestProcessing.h"
#include "ipc/Waiters.h"

class ControlHost;

class ControlInterface {
public:
    ControlInterface(ControlHost& host, IPCPaths paths, bool isService);
    ~ControlInterface();
    ControlInterface(const ControlInterface&) = delete;
    ControlInterface& operator=(const ControlInterface&) = delete;

    // Main thread: binds the handlers and opens the channels; false when the client
    // cannot be reached at all (the handlers are unbound again).
    bool start();
    // Main thread: answers what is pending, closes the channels and joins their threads.
    void stop();

private:
    Waiters waiters;
    CommandDispatcher dispatcher;
    RequestProcessing requests;
    std::unique_ptr<IPCServer> server;
    bool running = false;
};
