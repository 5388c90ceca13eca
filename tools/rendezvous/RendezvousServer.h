#pragma once
// A rendezvous server for tests: it gives each client a session key, registers clients by
// identity and pin with their public and local endpoints, answers keep-alives, and on a
// connect request introduces the two peers to each other (or refuses a wrong pin).

#include "RendezvousWire.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rendezvous_tool {

struct ServerOptions {
    std::string address = "127.0.0.1"; // IPv4 address to listen on
    std::uint16_t port = 0;             // 0: any free port
    // Registrations sent from these IPv4 addresses (host order) are answered with result 0.
    std::vector<std::uint32_t> refusedSources;
    bool answerKeepalives = true;
    // Nonzero (host order): every peer is introduced with this as the address of the
    // endpoint it reported as its own, as a peer behind another network would be.
    std::uint32_t introducedLocalAddress = 0;
};

// What the server saw of one registration.
struct Registration {
    Identity identity{};
    Pin pin{};
    std::uint32_t word = 0; // as the client sent it
    std::uint8_t mode = 0;
    std::uint32_t publicAddress = 0; // host order
    std::uint16_t publicPort = 0;
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
};

class RendezvousServer {
public:
    explicit RendezvousServer(ServerOptions options);
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    // Binds and starts serving; the error text, empty on success.
    std::string start();
    void stop();
    std::uint16_t port() const { return boundPort; }

    void setAnswerKeepalives(bool answer) { answerKeepalives = answer; }
    // Counts of what arrived: every datagram, and the key exchanges.
    std::size_t datagramsReceived() const { return datagrams; }
    std::size_t keyExchanges() const { return exchanges; }
    std::vector<Registration> registrations() const;

private:
    struct Session;
    void serve();
    void handle(const Packet& datagram, std::uint32_t fromAddress, std::uint16_t fromPort);
    void exchangeKeys(const Packet& packet, std::uint64_t from);
    void onRegister(Session& session, const Packet& packet, std::uint64_t from);
    void onConnectRequest(Session& session, const Packet& packet, std::uint64_t from);
    void send(std::uint64_t to, const Packet& packet);
    void sendCiphered(std::uint64_t to, const Key& key, const Packet& packet);

    ServerOptions options;
    std::atomic<bool> answerKeepalives;
    int socket = -1;
    std::uint16_t boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::atomic<std::size_t> datagrams{0};
    std::atomic<std::size_t> exchanges{0};

    mutable std::mutex lock;
    std::uint32_t nextSessionId = 0x5E550001;
    std::map<std::uint64_t, std::unique_ptr<Session>> sessions; // by sender address and port
    std::map<Identity, std::uint64_t> registered;                // the latest endpoint of each identity
    std::vector<Registration> seen;
};

} // namespace rendezvous_tool
