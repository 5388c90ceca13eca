#pragma once

#include "fakeserver/ByteStream.h"
#include "fakeserver/Socket.h"
#include "fakeserver/Wakeup.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace fakeserver {

// The far end of a punched UDP path, and which end starts the reliable link on it.
struct PunchedPeer {
    std::uint32_t address = 0; // IPv4, host order
    std::uint16_t port = 0;
    bool waits = false; // true: this end waits for the peer's connection; false: it connects
};

// A connection carried by stock ENet on a punched UDP socket, the peer found there its only
// peer. Each write travels as one reliable packet; reads take the received packets' bytes in
// order. Datagrams from any other address than the peer's are dropped unread, so no stranger
// can take the link. A service thread runs the host; every use of the host is under one lock.
class EnetStream final : public ByteStream {
public:
    // Takes the socket and makes the link in the given role within the time-out; throws
    // std::runtime_error when there is none.
    EnetStream(UniqueFd socket, PunchedPeer peer, std::chrono::milliseconds timeout);
    ~EnetStream() override;
    EnetStream(const EnetStream&) = delete;
    EnetStream& operator=(const EnetStream&) = delete;

    // Readable while received bytes wait or once the peer is gone; always writable.
    int fd() const override { return readable_.fd(); }
    IoResult handshake() override { return {IoStatus::Done}; }
    IoResult read(std::span<std::uint8_t> buffer) override;
    IoResult write(std::span<const std::uint8_t> bytes) override;
    bool hasBufferedInput() const override { return false; }
    void shutdown() override;

    bool isPeer(const ENetAddress& address) const;

private:
    void connect(std::chrono::milliseconds timeout);
    void service();
    void serviceEvents();
    void receive(const ENetPacket& packet);
    void peerGone();
    void destroyHost();

    const PunchedPeer peer_;
    Wakeup readable_;

    std::mutex hostMutex_; // guards host_ and link_
    ENetHost* host_ = nullptr;
    ENetPeer* link_ = nullptr;

    std::mutex receivedMutex_; // guards received_, readOffset_, gone_ and readable_'s state
    std::deque<std::vector<std::uint8_t>> received_;
    std::size_t readOffset_ = 0;
    bool gone_ = false;

    std::atomic<bool> stopRequested_{false};
    std::thread serviceThread_;
};

}  // namespace fakeserver
