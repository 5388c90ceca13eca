#include "net/rendezvous/RendezvousEnetLink.h"

#include "app/PollTimeout.h"
#include "app/ThreadStart.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t linkMtu = 900;
constexpr int socketBufferBytes = 256 * 1024;
constexpr int serviceWaitMs = 100;
// Room for the largest frame: its 8-byte header and a 50 MiB body.
constexpr std::size_t maximumPacketSize = 8 + 52428800;

void initialiseEnet()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() == 0)
            std::atexit(enet_deinitialize);
    });
}

ENetAddress enetAddressOf(const sockaddr_storage& storage)
{
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(storage);
    ENetAddress address{};
    address.host = ipv4.sin_addr.s_addr; // ENet keeps the address in network order
    address.port = ntohs(ipv4.sin_port);
    return address;
}

// Drops every datagram that does not come from the punched peer before ENet handles it (the
// connected socket passes on only the peer's, but some may have come before it was
// connected): no other sender can connect or disturb the link. The host's one peer carries
// the link.
int ENET_CALLBACK dropStrangers(ENetHost* host, ENetEvent*)
{
    const auto* link = static_cast<const RendezvousEnetLink*>(host->peers[0].data);
    return link != nullptr && link->isPeerAddress(host->receivedAddress) ? 0 : 1;
}

bool waitForDatagram(int socket, int timeoutMs)
{
    pollfd readable{socket, POLLIN, 0};
    return poll(&readable, 1, timeoutMs) > 0;
}

// Whether a failed service of the host (errno cleared before it) leaves the link standing.
// ENet fails without an error number for a datagram too large for its buffer, which it has
// read and dropped by then. A connected socket also reports what ICMP said of an earlier
// datagram (anyone can send such a report); whether the peer is still there is for ENet's own
// time-out to judge. Anything else is the socket's own failure.
bool serviceFailureIsPassing(int error)
{
    switch (error) {
    case 0:
    case EAGAIN:
    case EINTR:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

RendezvousEnetLink::RendezvousEnetLink(RendezvousConnection& connection, std::size_t receivedBound)
    : socket(std::move(connection.socket)), peerAddress(connection.peerAddress),
      localAddress(connection.localAddress), waits(connection.serverModeResult), receivedBound(receivedBound)
{
}

RendezvousEnetLink::~RendezvousEnetLink()
{
    close();
}

bool RendezvousEnetLink::createHost()
{
    initialiseEnet();
    // From now on the kernel passes on only the peer's datagrams.
    if (!socket.valid()
        || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peerAddress), sizeof(sockaddr_in)) != 0)
        return false;
    ENetHost* created = enet_host_create(nullptr, 1, 1, 0, 0);
    if (created == nullptr)
        return false;
    // The host runs on the punched socket instead of the one it opened for itself.
    enet_socket_destroy(created->socket);
    created->socket = socket.release();
    enet_socket_set_option(created->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(created->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(created->socket, ENET_SOCKOPT_RCVBUF, socketBufferBytes);
    enet_socket_set_option(created->socket, ENET_SOCKOPT_SNDBUF, socketBufferBytes);
    if (enet_socket_get_address(created->socket, &created->address) != 0)
        created->address = enetAddressOf(localAddress);
    // The peers take the host's MTU when they are reset.
    created->mtu = linkMtu;
    for (ENetPeer* each = created->peers; each < created->peers + created->peerCount; ++each)
        enet_peer_reset(each);
    created->maximumPacketSize = maximumPacketSize;
    created->peers[0].data = this;
    created->intercept = dropStrangers;
    std::lock_guard guard(hostLock);
    host = created;
    return true;
}

bool RendezvousEnetLink::isPeerAddress(const ENetAddress& address) const
{
    const ENetAddress expected = enetAddressOf(peerAddress);
    return address.host == expected.host && address.port == expected.port;
}

RendezvousLinkConnect RendezvousEnetLink::awaitConnect(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard guard(hostLock);
            ENetEvent event;
            while (enet_host_service(host, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_CONNECT) {
                    peer = event.peer;
                    return RendezvousLinkConnect::connected;
                }
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
            }
        }
        const int left = pollTimeoutUntil(deadline);
        if (left == 0)
            return RendezvousLinkConnect::timedOut;
        waitForDatagram(host->socket, std::min(left, serviceWaitMs));
    }
}

RendezvousLinkConnect RendezvousEnetLink::connect(int timeoutMs)
{
    if (!createHost())
        return RendezvousLinkConnect::noHost;
    if (!waits) {
        std::lock_guard guard(hostLock);
        const ENetAddress address = enetAddressOf(peerAddress);
        if (enet_host_connect(host, &address, 1, 0) == nullptr)
            return RendezvousLinkConnect::noPeerSlot;
    }
    const RendezvousLinkConnect result = awaitConnect(timeoutMs);
    if (result != RendezvousLinkConnect::connected) {
        std::lock_guard guard(hostLock);
        enet_host_destroy(host);
        host = nullptr;
        return result;
    }
    if (const int error = startThread(service, &RendezvousEnetLink::serviceThread, this); error != 0) {
        close();
        errno = error;
        return RendezvousLinkConnect::noThread;
    }
    return result;
}

void RendezvousEnetLink::serviceThread()
{
    const int descriptor = host->socket;
    while (!serviceStop) {
        // While the reader is behind, no datagram is read: ENet acknowledges nothing more and
        // its window holds the peer back.
        if (!receiveQueue.waitLighterThan(receivedBound, std::chrono::milliseconds(serviceWaitMs)))
            continue;
        waitForDatagram(descriptor, serviceWaitMs);
        if (!serviceHost()) {
            receiveQueue.close();
            return;
        }
    }
}

bool RendezvousEnetLink::serviceHost()
{
    std::lock_guard guard(hostLock);
    ENetEvent event;
    int serviced = 0;
    errno = 0;
    while (receiveQueue.weighed() < receivedBound && (serviced = enet_host_service(host, &event, 0)) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            receiveQueue.push(Packet(event.packet));
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer)
            receiveQueue.close();
        errno = 0;
    }
    return serviced >= 0 || serviceFailureIsPassing(errno);
}

std::int32_t RendezvousEnetLink::recv(void* buffer, std::size_t length)
{
    return read(buffer, length, true);
}

std::int32_t RendezvousEnetLink::tryRecv(void* buffer, std::size_t length)
{
    return read(buffer, length, false);
}

bool RendezvousEnetLink::waitReadable(int timeoutMs)
{
    if (pendingPacket || unreadPacket)
        return true;
    if (std::optional<Packet> packet = receiveQueue.take(std::chrono::milliseconds(timeoutMs))) {
        unreadPacket = std::move(*packet);
        return true;
    }
    return receiveQueue.ended();
}

std::int32_t RendezvousEnetLink::read(void* buffer, std::size_t length, bool wait)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (pendingPacket) {
        const std::size_t rest = pendingPacket->dataLength - pendingOffset;
        const bool whole = length == rest;
        if (whole)
            std::memcpy(out, pendingPacket->data + pendingOffset, rest);
        pendingPacket.reset();
        if (!whole)
            errno = EMSGSIZE;
        return whole ? static_cast<std::int32_t>(length) : -1;
    }
    Packet packet = std::move(unreadPacket);
    if (!packet) {
        std::optional<Packet> taken = wait ? receiveQueue.take() : receiveQueue.take(std::chrono::milliseconds(0));
        if (!taken) {
            if (receiveQueue.ended())
                return 0; // the peer is gone or the link closed: this and every later read
            errno = EAGAIN;
            return -1;
        }
        packet = std::move(*taken);
    }
    if (length > packet->dataLength) {
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(out, packet->data, length);
    if (length < packet->dataLength) {
        pendingPacket = std::move(packet);
        pendingOffset = length;
    }
    return static_cast<std::int32_t>(length);
}

std::int32_t RendezvousEnetLink::send(const void* data, std::size_t length)
{
    std::lock_guard guard(hostLock);
    if (host == nullptr || peer == nullptr)
        return 0;
    if (peer->state != ENET_PEER_STATE_CONNECTED) {
        errno = ENOTCONN;
        return -1;
    }
    if (length > host->maximumPacketSize) {
        errno = EMSGSIZE;
        return -1;
    }
    ENetPacket* packet = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr || enet_peer_send(peer, 0, packet) != 0) {
        if (packet != nullptr)
            enet_packet_destroy(packet);
        errno = ENOMEM;
        return -1;
    }
    enet_host_flush(host);
    return static_cast<std::int32_t>(length);
}

void RendezvousEnetLink::close()
{
    // What was received and not yet read is dropped: every read from now on ends with 0.
    receiveQueue.close();
    receiveQueue.clear();
    serviceStop = true;
    if (service.joinable())
        service.join();
    std::lock_guard guard(hostLock);
    // The peer learns at once that the link is gone, rather than after ENet's time-out.
    if (peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED)
        enet_peer_disconnect_now(peer, 0);
    if (host != nullptr)
        enet_host_destroy(host);
    host = nullptr;
    peer = nullptr;
}
