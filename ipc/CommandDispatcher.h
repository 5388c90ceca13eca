#pragma once
// The command layer of the control interface: splits a request into its command word and
// arguments, carries the command out on the main thread (mostly by posting the event of
// the component that owns the work) and gives the first answer. Commands whose outcome
// comes later attach a waiter.

#include <cstdint>
#include <wx/string.h>

class ControlHost;
class Waiters;
struct ListenFor;

// A device address of the control interface: "<host name>.<address>" or one decimal
// number holding connection id (bits 32 to 47) and device address (low 32 bits).
struct DeviceAddress {
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
};

class CommandDispatcher {
public:
    CommandDispatcher(ControlHost& host, Waiters& waiters);

    // Main thread. `privileged` tells whether the requester may run the commands that can
    // make the service run a command or reveal a secret. `waiter` receives the record to
    // wait on, or stays null.
    wxString dispatch(const wxString& request, bool privileged, ListenFor*& waiter);

    // Reads the records under their lock. False for a text that is no device address.
    bool parseAddress(const wxString& text, DeviceAddress& device);

private:
    ControlHost& host;
    Waiters& waiters;
};
