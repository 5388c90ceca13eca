/*
 * Carries a byte stream over ENet on a UDP socket that was already punched to one peer. The
 * constructor puts the punched socket in place of the host's own, resets the peers so they take
 * the smaller MTU, and installs an intercept that drops datagrams from other addresses. It then
 * blocks in connect() until the link is up or the time-out passes, and only after that starts the
 * service thread. That thread services the host under hostMutex_, queueing each received packet in
 * received_ and signalling readable_. read() drains that queue under receivedMutex_, while write()
 * sends under hostMutex_; a disconnect, a service error or shutdown() marks the stream closed.
 */
#include "fakeserver/EnetStream.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace fakeserver {

namespace {

// The path's MTU, as the client sets it; ENet's default is larger.
constexpr std::size_t kLinkMtu = 900;
// Room for the largest frame: its 8-byte header and a 50 MiB message.
constexpr std::size_t kMaximumPacketSize = 8 + 50 * 1024 * 1024;
// Each wait on the socket lasts this long, which bounds how late the service loop sees
// stopRequested_ and how finely connect() checks its deadline.
constexpr int kServiceWaitMs = 50;

void initialiseEnet()
{
    static std::once_flag once;
    // A throw leaves the once flag unset, so the next stream tries to initialise again;
    // enet_deinitialize is registered only after a success.
    std::call_once(once, [] {
        if (enet_initialize() != 0)
            throw std::runtime_error("ENet cannot be initialised");
        std::atexit(enet_deinitialize);
    });
}

// Drops every datagram that does not come from the punched peer before ENet reads it. The
// host's one peer slot carries the stream.
int ENET_CALLBACK dropStrangers(ENetHost* host, ENetEvent*)
{
    const auto* stream = static_cast<const EnetStream*>(host->peers[0].data);
    // Returning 1 tells ENet that the datagram was handled, so ENet never parses it.
    return stream != nullptr && stream->isPeer(host->receivedAddress) ? 0 : 1;
}

std::string peerText(const PunchedPeer& peer)
{
    in_addr address{htonl(peer.address)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(peer.port);
}

void waitReadable(int socket, int timeoutMs)
{
    // poll's result is ignored, because a time-out and a readable socket both lead back to
    // servicing.
    pollfd entry{socket, POLLIN, 0};
    ::poll(&entry, 1, timeoutMs);
}

}  // namespace

EnetStream::EnetStream(UniqueFd socket, PunchedPeer peer, std::chrono::milliseconds timeout) : peer_(peer)
{
    initialiseEnet();
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (host_ == nullptr)
        throw std::runtime_error("no ENet host");
    // The host runs on the punched socket instead of the one it opened for itself.
    enet_socket_destroy(host_->socket);
    // release() hands the descriptor to the host, and enet_host_destroy closes it.
    host_->socket = socket.release();
    enet_socket_set_option(host_->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_get_address(host_->socket, &host_->address);
    // A peer takes the host's MTU when it is reset.
    host_->mtu = kLinkMtu;
    // enet_peer_reset copies host_->mtu into each peer, so this must come after the MTU is set.
    for (ENetPeer* each = host_->peers; each < host_->peers + host_->peerCount; ++each)
        enet_peer_reset(each);
    host_->maximumPacketSize = kMaximumPacketSize;
    // This is set before the intercept, so dropStrangers finds the stream from the first datagram
    // on.
    host_->peers[0].data = this;
    host_->intercept = dropStrangers;
    try {
        connect(timeout);
    } catch (...) {
        // The destructor does not run for a throwing constructor, so the host is freed here.
        destroyHost();
        throw;
    }
    // The thread starts only after connect(), which therefore uses the host without the lock.
    serviceThread_ = std::thread([this] { service(); });
}

EnetStream::~EnetStream()
{
    // The thread is joined before the host is destroyed, because it uses host_.
    stopRequested_ = true;
    if (serviceThread_.joinable())
        serviceThread_.join();
    destroyHost();
}

void EnetStream::destroyHost()
{
    std::lock_guard lock(hostMutex_);
    if (host_ != nullptr)
        enet_host_destroy(host_);
    // Nulling both pointers makes a later destroyHost() call harmless.
    host_ = nullptr;
    link_ = nullptr;
}

bool EnetStream::isPeer(const ENetAddress& address) const
{
    // ENet keeps the host address in network order but the port in host order.
    return address.host == htonl(peer_.address) && address.port == peer_.port;
}

void EnetStream::connect(std::chrono::milliseconds timeout)
{
    // A waiting end learns of the link only through the peer's CONNECT event; otherwise this end
    // starts the link with one channel.
    if (!peer_.waits) {
        const ENetAddress address{htonl(peer_.address), peer_.port};
        if (enet_host_connect(host_, &address, 1, 0) == nullptr)
            throw std::runtime_error("no ENet peer slot for " + peerText(peer_));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) {
                link_ = event.peer;
                return;
            }
            // Packets that arrive before the link is up are discarded.
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(event.packet);
        }
        waitReadable(host_->socket, kServiceWaitMs);
    }
    throw std::runtime_error(std::string("no ENet connection ") + (peer_.waits ? "from " : "to ") + peerText(peer_));
}

// Services the host until the stop, waiting on its socket outside the lock so that a writer
// may send and flush meanwhile.
void EnetStream::service()
{
    const int socket = host_->socket;
    while (!stopRequested_) {
        waitReadable(socket, kServiceWaitMs);
        serviceEvents();
    }
}

void EnetStream::serviceEvents()
{
    std::lock_guard lock(hostMutex_);
    if (host_ == nullptr)
        return;
    ENetEvent event;
    int serviced = 0;
    // With a time-out of 0, each call returns one pending event without blocking, until none is
    // left.
    while ((serviced = enet_host_service(host_, &event, 0)) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            receive(*event.packet);
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == link_) {
            link_ = nullptr;
            peerGone();
        }
    }
    // A negative result is a socket error; the stream is marked closed.
    if (serviced < 0)
        peerGone();
}

void EnetStream::receive(const ENetPacket& packet)
{
    std::lock_guard lock(receivedMutex_);
    received_.emplace_back(packet.data, packet.data + packet.dataLength);
    readable_.signal();
}

void EnetStream::peerGone()
{
    std::lock_guard lock(receivedMutex_);
    gone_ = true;
    readable_.signal();
}

IoResult EnetStream::read(std::span<std::uint8_t> buffer)
{
    std::lock_guard lock(receivedMutex_);
    std::size_t count = 0;
    // With a 10-byte buffer and queued packets of 6 and 8 bytes, the first packet is popped, 4
    // bytes of the second are taken, and readOffset_ becomes 4.
    while (count < buffer.size() && !received_.empty()) {
        const auto& front = received_.front();
        const std::size_t taken = std::min(buffer.size() - count, front.size() - readOffset_);
        std::memcpy(buffer.data() + count, front.data() + readOffset_, taken);
        count += taken;
        readOffset_ += taken;
        if (readOffset_ == front.size()) {
            received_.pop_front();
            readOffset_ = 0;
        }
    }
    // The wakeup is drained only when nothing is left and the peer is still there, so fd() stays
    // readable while bytes wait or once the stream is closed.
    if (received_.empty() && !gone_)
        readable_.drain();
    if (count > 0)
        return {IoStatus::Done, count};
    return {gone_ ? IoStatus::Closed : IoStatus::WantRead};
}

IoResult EnetStream::write(std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(hostMutex_);
    // A message larger than maximumPacketSize, or one sent without a connected link, fails at
    // once.
    if (link_ == nullptr || link_->state != ENET_PEER_STATE_CONNECTED || bytes.size() > host_->maximumPacketSize)
        return {IoStatus::Failed};
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (packet == nullptr)
        return {IoStatus::Failed};
    // A packet that the peer did not take is still owned here and must be freed.
    if (enet_peer_send(link_, 0, packet) != 0) {
        enet_packet_destroy(packet);
        return {IoStatus::Failed};
    }
    // Flushing sends the packet now, instead of waiting for the service thread's next pass.
    enet_host_flush(host_);
    return {IoStatus::Done, bytes.size()};
}

// Tells the peer at once that the link ends; reads then find the stream closed.
void EnetStream::shutdown()
{
    {
        std::lock_guard lock(hostMutex_);
        if (link_ != nullptr)
            enet_peer_disconnect_now(link_, 0);
        link_ = nullptr;
    }
    // This is called outside hostMutex_, which keeps each of the two locks separate.
    peerGone();
}

}  // namespace fakeserver
