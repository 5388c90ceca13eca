/*
 * Builds two loopback UDP sockets that stand for the ends of a punched rendezvous path. Each
 * socket is bound to a port the system picks, and each records the other's address as its peer.
 * The client end also gets the server's id, and the two ends get opposite serverModeResult values.
 * portOf reads the port of an IPv4 address in host byte order.
 */
#include "net/LoopbackRendezvousPath.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace nettest {

namespace {

// A UDP socket bound to a port of the system's choice on 127.0.0.1.
RendezvousSocket boundSocket(sockaddr_storage& address)
{
    RendezvousSocket socket(::socket(AF_INET, SOCK_DGRAM, 0));
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    // Zeroing the address leaves port 0, so bind lets the system choose a free port.
    ipv4 = {};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket.get(), reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4);
    socklen_t length = sizeof address;
    // getsockname fills in the chosen port, which the other end then needs as its peer address.
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return socket;
}

} // namespace

LoopbackRendezvousPath makeLoopbackRendezvousPath(bool clientWaits, const RendezvousId& serverId)
{
    LoopbackRendezvousPath path;
    path.client.socket = boundSocket(path.client.localAddress);
    path.server.socket = boundSocket(path.server.localAddress);
    path.client.peerAddress = path.server.localAddress;
    path.server.peerAddress = path.client.localAddress;
    path.client.peerId = serverId;
    // Exactly one end is in server mode: the client when `clientWaits` is true, the server
    // otherwise.
    path.client.serverModeResult = clientWaits;
    path.server.serverModeResult = !clientWaits;
    return path;
}

std::uint16_t portOf(const sockaddr_storage& address)
{
    // The address is read as IPv4, as boundSocket creates it, and ntohs converts the port from
    // network byte order.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

} // namespace nettest
