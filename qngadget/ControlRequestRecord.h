#pragma once
// The host's control requests whose answers the server owes: which answer endpoint 0 acts
// on, so that an answer nobody asked for (a duplicate, a late one, one a server makes up)
// never reaches the host or changes the device's configuration.
//
// Two records, one of each kind:
// - the open request: a device-to-host request, or one without data stage, whose stage at
//   the host waits for the server's answer;
// - the request whose data stage was read: a host-to-device request with data, which the
//   host has already seen end, and whose answer is only logged when it refuses (and applied
//   when it completes a change of configuration or setting).
// A request that the host sends replaces the record of its kind and ends the open one: the
// controller takes a new request only once the one before has ended. An answer takes the
// record whose request it echoes (its wLength may differ: a server may echo another), and
// the record is gone then, so that a second answer to the same request finds none.
//
// Any thread: the endpoint-0 thread records, the driver thread takes.

#include <mutex>
#include <optional>

#include "qngadget/TransferMessages.h"

class ControlRequestRecord {
public:
    enum class Awaited {
        None,        // no request waits for this answer: it is dropped
        OpenRequest, // the host waits for it
        DataRead,    // the host saw the request end with its data stage
    };
    struct Match {
        Awaited awaited = Awaited::None;
        transfer::SetupPacket asked; // the host's own request, when one waits
    };

    // The host's request, as it goes to the server.
    void asked(const transfer::SetupPacket& setup);
    // The record the answer's echoed setup packet matches, which is taken.
    Match take(const transfer::SetupPacket& echoed);
    // No answer is awaited any more: the presentation ended.
    void clear();

private:
    std::mutex lock; // taken alone, never around another lock
    std::optional<transfer::SetupPacket> open;
    std::optional<transfer::SetupPacket> dataRead;
};
