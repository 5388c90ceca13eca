#pragma once
// Reliable messaging over a punched rendezvous path: a stock ENet host whose socket is the
// punched one, with the peer found there as its only peer. Every use of the host is
// serialised by one lock; the service thread waits on the socket outside it, so that a
// sender may flush while the service thread waits.
//
// Each send travels as one ENet packet; a reader takes each packet in one read, or in a first
// part and then exactly the rest.
//
// Nobody but the peer can end the link: the socket is connected to the peer's endpoint, what
// still comes from elsewhere is dropped unread, and so is a datagram too large for ENet's
// buffer. Received data waiting for the reader is bounded: above the bound the link takes no
// more packets until the reader has caught up, and ENet's window holds the peer back.

#include "app/WaitQueue.h"
#include "net/rendezvous/RendezvousContext.h"

#include <enet/enet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

enum class RendezvousLinkConnect {
    connected,
    timedOut,   // no connection within the time allowed
    noPeerSlot, // the host could not start a connection to the peer
    noHost,     // the host could not be created on the socket
    noThread,   // the service thread could not be started; errno tells why
};

class RendezvousEnetLink {
public:
    static constexpr int connectTimeoutMs = 3000;
    // Received bytes that may wait for the reader before the link stops taking packets.
    static constexpr std::size_t receivedBytesBound = 64 * 1024 * 1024;

    // Takes the punched socket from `connection`; the rest is read from it.
    explicit RendezvousEnetLink(RendezvousConnection& connection,
                                std::size_t receivedBound = receivedBytesBound);
    ~RendezvousEnetLink();
    RendezvousEnetLink(const RendezvousEnetLink&) = delete;
    RendezvousEnetLink& operator=(const RendezvousEnetLink&) = delete;

    // Waits for the peer's connection when the rendezvous left this side waiting, else
    // connects to the peer; then starts the service thread. Datagrams from any other
    // address than the punched peer's are dropped unread.
    RendezvousLinkConnect connect(int timeoutMs = connectTimeoutMs);
    // The next `length` bytes of the received packets, by the read rules: a packet's size,
    // a first part of it, or exactly the rest of a part-read one; -1 for any other length
    // (the packet is dropped, errno EMSGSIZE); 0 once the peer is gone or the link closed.
    // Waits for a packet.
    std::int32_t recv(void* buffer, std::size_t length);
    // The same without waiting: -1 with errno EAGAIN while there is nothing to read.
    std::int32_t tryRecv(void* buffer, std::size_t length);
    // Waits up to `timeoutMs` for something to read (a packet, or the end); false when
    // nothing came.
    bool waitReadable(int timeoutMs);
    // One reliable packet, flushed at once: `length`, 0 before a connection or after close,
    // -1 with errno when the peer is not connected (ENOTCONN), the packet is too large
    // (EMSGSIZE) or cannot be made (ENOMEM).
    std::int32_t send(const void* data, std::size_t length);
    // Drops what is still unread and wakes every reader with 0, stops the service thread,
    // tells the peer and destroys the host.
    void close();

    // Whether `address` is the punched peer's endpoint.
    bool isPeerAddress(const ENetAddress& address) const;
    // Received bytes waiting for the reader.
    std::size_t receivedWaiting() const { return receiveQueue.weighed(); }

private:
    struct PacketFree {
        void operator()(ENetPacket* packet) const { enet_packet_destroy(packet); }
    };
    using Packet = std::unique_ptr<ENetPacket, PacketFree>;
    struct PacketSize {
        std::size_t operator()(const Packet& packet) const { return packet->dataLength; }
    };

    bool createHost();
    RendezvousLinkConnect awaitConnect(int timeoutMs);
    void serviceThread();
    // Takes the events of the datagrams waiting, while the reader is not too far behind;
    // false when the link has failed.
    bool serviceHost();
    std::int32_t read(void* buffer, std::size_t length, bool wait);

    RendezvousSocket socket;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    bool waits;
    const std::size_t receivedBound;

    std::mutex hostLock; // guards host and peer
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;

    std::atomic<bool> serviceStop{false};
    std::thread service;

    // Closed when the peer is gone or the link failed or closed.
    WaitQueue<Packet, PacketSize> receiveQueue;
    // Only the reader touches these: a packet taken while waiting for something to read,
    // and a packet of which a first part has been read.
    Packet unreadPacket;
    Packet pendingPacket;
    std::size_t pendingOffset = 0;
};
