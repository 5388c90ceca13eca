#include "net/rendezvous/RendezvousEnetLink.h"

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

// Drops every datagram that does not come from the punched peer, before ENet reads it: no
// other sender can connect or disturb the link. The host's one peer carries the link.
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

} // namespace

RendezvousEnetLink::RendezvousEnetLink(RendezvousConnection& connection)
    : socket(std::move(connection.socket)), peerAddress(connection.peerAddress),
      localAddress(connection.localAddress), waits(connection.serverModeResult)
{
}

RendezvousEnetLink::~RendezvousEnetLink()
{
    close();
    std::lock_guard guard(queueLock);
    for (ENetPacket* packet : receiveQueue)
        if (packet != nullptr)
            enet_packet_destroy(packet);
    if (pendingPacket != nullptr)
        enet_packet_destroy(pendingPacket);
}

bool RendezvousEnetLink::createHost()
{
    initialiseEnet();
    if (!socket.valid())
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return RendezvousLinkConnect::timedOut;
        waitForDatagram(host->socket, static_cast<int>(std::min<long>(left.count(), serviceWaitMs)));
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
    service = std::thread(&RendezvousEnetLink::serviceThread, this);
    return result;
}

void RendezvousEnetLink::push(ENetPacket* packet)
{
    std::lock_guard guard(queueLock);
    receiveQueue.push_back(packet);
    if (receiveQueue.size() == 1)
        queueAdded.notify_all();
}

void RendezvousEnetLink::serviceThread()
{
    const int descriptor = host->socket;
    while (!serviceStop) {
        waitForDatagram(descriptor, serviceWaitMs);
        std::lock_guard guard(hostLock);
        ENetEvent event;
        int serviced = 0;
        while ((serviced = enet_host_service(host, &event, 0)) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                push(event.packet);
            else if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer)
                push(nullptr);
        }
        if (serviced < 0) {
            push(nullptr);
            return;
        }
    }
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
    if (pendingPacket != nullptr)
        return true;
    std::unique_lock guard(queueLock);
    return queueAdded.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !receiveQueue.empty(); });
}

std::int32_t RendezvousEnetLink::read(void* buffer, std::size_t length, bool wait)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (pendingPacket != nullptr) {
        const std::size_t rest = pendingPacket->dataLength - pendingOffset;
        const bool whole = length == rest;
        if (whole)
            std::memcpy(out, pendingPacket->data + pendingOffset, rest);
        enet_packet_destroy(pendingPacket);
        pendingPacket = nullptr;
        if (!whole)
            errno = EMSGSIZE;
        return whole ? static_cast<std::int32_t>(length) : -1;
    }
    ENetPacket* packet = nullptr;
    {
        std::unique_lock guard(queueLock);
        if (!wait && receiveQueue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        queueAdded.wait(guard, [this] { return !receiveQueue.empty(); });
        packet = receiveQueue.front();
        if (packet == nullptr)
            return 0; // the marker stays, for every later read
        receiveQueue.pop_front();
    }
    if (length > packet->dataLength) {
        enet_packet_destroy(packet);
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(out, packet->data, length);
    if (length < packet->dataLength) {
        pendingPacket = packet;
        pendingOffset = length;
    } else {
        enet_packet_destroy(packet);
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
    {
        // What was received and not yet read is dropped: every read from now on ends with 0.
        std::lock_guard guard(queueLock);
        for (ENetPacket* packet : receiveQueue)
            if (packet != nullptr)
                enet_packet_destroy(packet);
        receiveQueue.assign(1, nullptr);
        queueAdded.notify_all();
    }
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
