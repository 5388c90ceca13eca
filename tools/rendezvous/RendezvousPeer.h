#pragma once
// The server side of the rendezvous punching, for tests: it registers with a rendezvous
// server in mode 1, keeps its registration alive, and punches a path to the client that asks
// for it, taking the role it is told to take:
// - waits: it only answers the client's probes, so the client's answer arrives first at
//   the client, which sends the done and connects; this side waits for the connection;
// - connects: it probes and leaves the client's probes unanswered, so the client answers
//   and this side, answered first, sends the done and connects.

#include "RendezvousWire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rendezvous_tool {

enum class PeerRole { waits, connects };

// The peer that the side asking for one wants.
struct WantedPeer {
    Identity identity{};
    Pin pin{};
};

struct PeerOptions {
    Identity identity{};
    Pin pin{};
    std::string localAddress = "127.0.0.1"; // IPv4 address the peer's socket is bound to
    std::string serverAddress = "127.0.0.1";
    std::uint16_t serverPort = 0;
    std::string roleText = "server";
    PeerRole role = PeerRole::waits;
    // Set on the side that asks for a peer, as a client does: once registered it asks the
    // rendezvous server for this one.
    std::optional<WantedPeer> wanted;
};

struct PunchedPath {
    int socket = -1; // the punched socket, now the caller's
    std::uint32_t peerAddress = 0; // host order
    std::uint16_t peerPort = 0;
    Identity peerIdentity{};
    std::string peerText;
    Key ownKey{};
    Key peerKey{};
    bool waits = false; // true: this side waits for the transport connection
};

class RendezvousPeer {
public:
    explicit RendezvousPeer(PeerOptions options);
    ~RendezvousPeer();
    RendezvousPeer(const RendezvousPeer&) = delete;
    RendezvousPeer& operator=(const RendezvousPeer&) = delete;

    // Registers (waiting up to a second for each answer) and starts punching; the error
    // text, empty on success.
    std::string start();
    // The path once both sides have confirmed it; nothing within the limit.
    std::optional<PunchedPath> waitForPath(std::chrono::milliseconds limit);
    void stop();

private:
    bool await(Packet& packet, std::uint32_t& fromAddress, std::uint16_t& fromPort);
    void sendTo(std::uint32_t address, std::uint16_t port, const Key& key, const Packet& packet);
    void punch();
    void handle(const Packet& packet, std::uint32_t fromAddress, std::uint16_t fromPort);
    void keepPeer(std::uint32_t address, std::uint16_t port, const Packet& packet, std::size_t keyAt, std::size_t textAt);

    PeerOptions options;
    int socket = -1;
    std::uint32_t serverAddress = 0;
    std::uint16_t serverPort = 0;
    std::uint32_t sessionId = 0;
    Key ownKey{};
    std::atomic<bool> stopping{false};
    std::thread worker;

    bool answered = false;
    bool confirmed = false;
    PunchedPath path;
    std::mutex lock;
    std::condition_variable pathReady;
    bool handedOver = false;
};

} // namespace rendezvous_tool
