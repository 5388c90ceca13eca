#pragma once
// A TLS peer that never lets a handshake finish and never falls silent: after the client's
// hello it sends one small piece at a time, each of which the client must read and wait on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace nettest {

enum class Trickle {
    warningAlerts, // whole warning alert records, which the TLS client reads and skips
    singleBytes,   // a handshake record one byte at a time, too long ever to be complete
};

// The piece with number `n` (from 0) of a trickle.
std::vector<std::uint8_t> tricklePiece(Trickle kind, std::size_t n);

// On 127.0.0.1: accepts one connection, reads the client's first record (its hello), then
// sends a piece every `period` (0: without a pause) until the client goes or the server is
// destroyed.
class TricklingTlsServer {
public:
    TricklingTlsServer(Trickle kind, std::chrono::milliseconds period);
    ~TricklingTlsServer();
    TricklingTlsServer(const TricklingTlsServer&) = delete;
    TricklingTlsServer& operator=(const TricklingTlsServer&) = delete;

    int port() const { return boundPort; }
    bool helloReceived() const { return hello; }
    std::size_t piecesSent() const { return sent; }
    // The client closed the connection or reset it.
    bool clientGone() const { return gone; }

private:
    void serve();
    bool readHello(int fd);
    bool sendPiece(int fd, const std::vector<std::uint8_t>& piece);
    // Waits up to `timeoutMs` for `events` on `fd`; false once stopping.
    bool await(int fd, short events, int timeoutMs, short& seen);

    const Trickle kind;
    const std::chrono::milliseconds period;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    int boundPort = 0;
    std::atomic<bool> hello{false};
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> gone{false};
    std::thread thread;
};

} // namespace nettest
