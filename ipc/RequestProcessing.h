#pragma once
// The hand-off of control requests from the channel threads to the main thread, where
// every command is carried out: the request travels as event 90, the channel thread waits
// for the dispatcher's answer and then, when the dispatcher attached a waiter, for the
// outcome the waiter stands for.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <wx/event.h>
#include <wx/string.h>

#include "app/ThreadEvents.h"
#include "ipc/IPCServer.h"

class Waiters;
struct ListenFor;

class RequestProcessing {
public:
    // The command layer: gives the first answer to `request` and may set `waiter`.
    using Dispatch = std::function<wxString(const IPCRequest& request, ListenFor*& waiter)>;

    RequestProcessing(Dispatch dispatch, Waiters& waiters);
    RequestProcessing(const RequestProcessing&) = delete;
    RequestProcessing& operator=(const RequestProcessing&) = delete;
    // No channel thread may still be inside processRequest.
    ~RequestProcessing();

    // Any channel thread; blocks until the answer is ready, or until stop.
    wxString processRequest(const IPCRequest& request);

    // Main thread: binds or unbinds the handler of event 90 and the waiters' handlers.
    void bindEventHandlers(bool bind);

    // Main thread, when the service stops: every pending and every later request answers
    // "ERROR: Service stopping" at once, without the main thread's help.
    void stop();

private:
    void handleIPCRequest(wxThreadEvent& event);

    const Dispatch dispatch;
    Waiters& waiters;
    BoundEventTable<RequestProcessing> events;

    // One lock and condition for every hand-off, so that stop can release them all.
    std::mutex handOffLock;
    std::condition_variable answered;
    bool stopping = false; // guarded by handOffLock
};
