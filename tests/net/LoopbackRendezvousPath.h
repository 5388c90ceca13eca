#pragma once
// The two ends of a rendezvous path over loopback, as if the rendezvous had punched it: a UDP
// socket on 127.0.0.1 each, with the other's address as its peer.

#include <cstdint>

#include "net/rendezvous/RendezvousContext.h"

namespace nettest {

struct LoopbackRendezvousPath {
    RendezvousConnection client; // its peer id is `serverId`
    RendezvousConnection server;
};

// `clientWaits` is the role the rendezvous gave the client's end: waiting for the server's
// connection, else making it.
LoopbackRendezvousPath makeLoopbackRendezvousPath(bool clientWaits, const RendezvousId& serverId);

std::uint16_t portOf(const sockaddr_storage& address);

} // namespace nettest
