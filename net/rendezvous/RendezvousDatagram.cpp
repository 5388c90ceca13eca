/*
 * Sends and receives single fixed-size rendezvous packets over a UDP socket. A receive first waits
 * with poll and then reads once without blocking, sorting the outcome into a packet, a time-out, a
 * datagram of the wrong length or an error. A send is counted as successful only when the whole
 * packet went out. The ciphered send encrypts into a separate packet, so the caller's packet is
 * left unchanged.
 */
#include "net/rendezvous/RendezvousDatagram.h"

#include "net/rendezvous/RendezvousCipher.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

RendezvousReceive receiveRendezvousDatagram(int socket, int timeoutMs, RendezvousPacket& packet, sockaddr_storage& from)
{
    pollfd readable{socket, POLLIN, 0};
    const int ready = poll(&readable, 1, timeoutMs);
    // An interrupted poll counts as a time-out rather than an error, so callers can simply wait
    // again.
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return RendezvousReceive::timedOut;
    if (ready < 0)
        return RendezvousReceive::error;
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom report a datagram's full length even when it was longer than the
    // buffer, so oversized datagrams end up as ignored. MSG_DONTWAIT keeps a readiness report that
    // no longer holds from blocking the call.
    const ssize_t length = recvfrom(socket, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? RendezvousReceive::timedOut
                                                                          : RendezvousReceive::error;
    return static_cast<std::size_t>(length) == rendezvousPacketSize ? RendezvousReceive::packet
                                                                     : RendezvousReceive::ignored;
}

socklen_t rendezvousAddressLength(const sockaddr_storage& address)
{
    // Any family other than AF_INET6 is given the IPv4 length.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sendRendezvousDatagram(int socket, const RendezvousPacket& packet, const sockaddr_storage& to)
{
    const ssize_t sent = sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                rendezvousAddressLength(to));
    // A partial send is reported as a failure, the same as an error.
    return sent == static_cast<ssize_t>(packet.size());
}

bool sendCipheredRendezvousDatagram(int socket, const RendezvousPacket& packet, const RendezvousKey& key,
                                    const sockaddr_storage& to)
{
    RendezvousPacket ciphered{};
    rendezvousEncrypt(key, packet, ciphered);
    return sendRendezvousDatagram(socket, ciphered, to);
}
