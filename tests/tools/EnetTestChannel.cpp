/*
 * Turns an ENet host on a caller-supplied UDP socket into a Channel of byte messages, and can lay
 * a TLS client over any Channel. EnetChannel connects, or waits to be connected, within five
 * seconds, then does all its ENet work on the caller's thread: write services the host until its
 * reliable packet is acknowledged, and read services it until a packet is queued. Received packets
 * are queued whole and drained in pieces by read. TlsOverChannel gives TlsClientEnd two static
 * callbacks that map the carrier's write and read onto the int results mbedtls expects.
 */
#include "EnetTestChannel.h"

#include "TlsClientEnd.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <mbedtls/net_sockets.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace testclient {

namespace {

using namespace std::chrono_literals;

class EnetChannel final : public Channel {
public:
    explicit EnetChannel(const PunchedEnd& end)
    {
        // Each successful construction pairs this with the enet_deinitialize in release.
        if (enet_initialize() != 0)
            throw std::runtime_error("enet_initialize");
        host_ = enet_host_create(nullptr, 1, 1, 0, 0);
        if (host_ == nullptr)
            throw std::runtime_error("enet_host_create");
        // Swaps the host's own socket for the punched one, so traffic uses the port the peer was
        // punched to.
        enet_socket_destroy(host_->socket);
        host_->socket = end.socket;
        // Nonblocking, so the wait passed to enet_host_service governs how long a call blocks.
        enet_socket_set_option(host_->socket, ENET_SOCKOPT_NONBLOCK, 1);
        host_->mtu = 900;
        // Resetting the peers after the host's mtu changed lets each one take up the new value.
        for (ENetPeer* each = host_->peers; each < host_->peers + host_->peerCount; ++each)
            enet_peer_reset(each);
        // Raises the size limit ENet applies to packets.
        host_->maximumPacketSize = 8 + 50 * 1024 * 1024;
        if (!end.waits) {
            // ENet wants the host in network order and the port in host order, while PunchedEnd
            // holds both in host order.
            const ENetAddress address{htonl(end.peerAddress), end.peerPort};
            enet_host_connect(host_, &address, 1, 0);
        }
        ENetEvent event;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Either side ends here: the connecting end on its handshake, the waiting end on the
        // peer's; any other event during the wait is dropped.
        while (peer_ == nullptr && std::chrono::steady_clock::now() < deadline) {
            if (enet_host_service(host_, &event, 100) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
                peer_ = event.peer;
        }
        if (peer_ == nullptr) {
            // A throwing constructor gets no destructor call, so the host is freed here.
            release();
            throw std::runtime_error("no ENet connection");
        }
    }
    ~EnetChannel() override { release(); }

    // Services the host until the peer has acknowledged the packet, so that a large one gets
    // through while nobody reads.
    bool write(const Bytes& bytes) override
    {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer_, 0, packet) != 0) {
            // ENet did not take the packet, so it is still ours to free.
            enet_packet_destroy(packet);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Both lists empty means everything sent has been acknowledged; packets that arrive
        // meanwhile go to received_.
        while (!gone_ && !(enet_list_empty(&peer_->outgoingCommands) && enet_list_empty(&peer_->sentReliableCommands))) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            service(10);
        }
        return !gone_;
    }

    // Returns 0 on timeout or disconnect with nothing queued; the unread rest of a packet stays at
    // the front, so one read never joins two packets.
    std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received_.empty() && !gone_ && std::chrono::steady_clock::now() < deadline)
            service(50);
        if (received_.empty())
            return 0;
        Bytes& front = received_.front();
        const std::size_t count = std::min(size, front.size());
        std::copy_n(front.begin(), count, buffer);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
        if (front.empty())
            received_.pop_front();
        return count;
    }

private:
    // Handles at most one event per call; connect and other events are ignored.
    void service(std::uint32_t waitMs)
    {
        ENetEvent event;
        if (enet_host_service(host_, &event, waitMs) <= 0)
            return;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            received_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            // Once set, write and read stop waiting on the host.
            gone_ = true;
        }
    }

    void release()
    {
        if (host_ != nullptr)
            enet_host_destroy(host_);
        host_ = nullptr;
        enet_deinitialize();
    }

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    std::deque<Bytes> received_;
    bool gone_ = false;
};

class TlsOverChannel final : public Channel {
public:
    // carrier_ is declared before tls_, so it is already set when tls_ gets its pointer, and tls_
    // is destroyed first.
    explicit TlsOverChannel(std::unique_ptr<Channel> carrier)
        : carrier_(std::move(carrier)), tls_(carrier_.get(), send, receive)
    {
    }

    bool write(const Bytes& bytes) override { return tls_.write(bytes); }
    std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override
    {
        return tls_.read(buffer, size, timeout);
    }

private:
    // All or nothing: a write sends the whole buffer or reports a send failure.
    static int send(void* carrier, const unsigned char* bytes, std::size_t length)
    {
        const bool sent = static_cast<Channel*>(carrier)->write(Bytes(bytes, bytes + length));
        return sent ? static_cast<int>(length) : MBEDTLS_ERR_NET_SEND_FAILED;
    }

    static int receive(void* carrier, unsigned char* buffer, std::size_t length, std::uint32_t timeoutMs)
    {
        const std::size_t count =
            static_cast<Channel*>(carrier)->read(buffer, length, std::chrono::milliseconds(timeoutMs));
        // A zero count, from timeout or disconnect alike, becomes a receive failure.
        return count > 0 ? static_cast<int>(count) : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    std::unique_ptr<Channel> carrier_;
    TlsClientEnd tls_;
};

}  // namespace

std::unique_ptr<Channel> connectEnet(const PunchedEnd& end)
{
    return std::make_unique<EnetChannel>(end);
}

// The returned channel owns the carrier.
std::unique_ptr<Channel> connectTlsOver(std::unique_ptr<Channel> carrier)
{
    return std::make_unique<TlsOverChannel>(std::move(carrier));
}

}  // namespace testclient
