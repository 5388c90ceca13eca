/*
 * Wires the command layer to the channels: each request a channel thread receives goes through the
 * request processing, which passes it to the dispatcher with a waiter slot, and both share one set
 * of waiters.
 */
#include "ipc/ControlInterface.h"

#include <wx/log.h>

#include "ipc/PosixIPCServer.h"

ControlInterface::ControlInterface(ControlHost& host, IPCPaths paths, bool isService)
    : dispatcher(host, waiters),
      requests(
          [this](const IPCRequest& request, ListenFor*& waiter) { return dispatcher.dispatch(request, waiter); },
          waiters)
{
    // The stop notice makes the request processing return instead of blocking, so that the
    // server's stop can join its channel threads.
    server = std::make_unique<PosixIPCServer>(
        std::move(paths), [this](const IPCRequest& request) { return requests.processRequest(request); },
        isService, [this] { requests.stop(); });
}

ControlInterface::~ControlInterface()
{
    stop();
}

bool ControlInterface::start()
{
    requests.bindEventHandlers(true);
    // A failed start may still have started one channel thread, so the server is stopped before
    // the handlers are unbound.
    if (!server->start()) {
        server->stop();
        requests.bindEventHandlers(false);
        return false;
    }
    running = true;
    return true;
}

void ControlInterface::stop()
{
    if (!running)
        return;
    running = false;
    requests.bindEventHandlers(false);
    server->stop();
}
