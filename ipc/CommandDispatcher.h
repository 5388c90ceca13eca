#pragma once
// The command layer of the control interface: splits a request into its command word and
// arguments, carries the command out on the main thread (mostly by posting the event of
// the component that owns the work) and gives the first answer. Commands whose outcome
// comes later attach a waiter.

#include <cstdint>
#include <wx/string.h>

#include "ipc/IPCServer.h"

class ControlHost;
class Waiters;
struct ListenFor;

class CommandDispatcher {
public:
    CommandDispatcher(ControlHost& host, Waiters& waiters);

    // Main thread. The request's `privileged` tells whether the requester may run the
    // commands that can make the service run a command or reveal a secret, or remove the
    // administrator's configured servers; its uid names the share of the configured servers'
    // list that an unprivileged requester's adds take. `waiter` receives the record to wait
    // on, or stays null.
    wxString dispatch(const IPCRequest& request, ListenFor*& waiter);

private:
    ControlHost& host;
    Waiters& waiters;
};
