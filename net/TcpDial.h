#pragma once
// Dialling a server by name and port, on the connection's connect thread. A name that is not
// a numeric address is looked up on a detached thread (DetachedLookup), so a stop never
// waits for the name service, and
// the socket being connected is shut down by cancel(): a close from another thread ends the
// dial at once, wherever it is.

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/DetachedLookup.h"
#include "app/UniqueFd.h"

// One address that a name resolved to, with what a socket for it needs.
struct DialAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// What a name look-up gave: getaddrinfo's result code, and the addresses when it is 0.
struct DialResolution {
    int error = 0;
    std::vector<DialAddress> addresses;
};

struct DialRequest {
    std::string host; // without brackets
    std::string port;
    int lookupFlags = 0;                  // getaddrinfo's ai_flags
    bool noDelay = false;                 // TCP_NODELAY on the socket
    bool everyAddress = false;            // go on to the next address when a connect fails or times out
    std::chrono::milliseconds perAddress; // how long one connect may take
    std::chrono::steady_clock::time_point deadline; // when the look-up or a connect gives up
};

enum class DialFailure {
    none,
    lookup,  // the name did not resolve, or not in time (`lookupError` tells which)
    socket,  // no socket could be had for any address
    connect, // no address took the connection, or the dial was cancelled
};

struct DialResult {
    UniqueFd socket; // blocking, connected; empty on failure
    DialFailure failure = DialFailure::none;
    int lookupError = 0; // getaddrinfo's code for a look-up failure (EAI_AGAIN when out of time)
};

class TcpDial {
public:
    // Looks `request.host` up and connects to its addresses in order. Fails at once when the
    // dial is or gets cancelled.
    DialResult run(const DialRequest& request);
    // Ends a run under way and every later one: any thread.
    void cancel();

private:
    DialResult connectTo(const std::vector<DialAddress>& addresses, const DialRequest& request);
    // Makes `fd` the socket that cancel() shuts down (-1: none); false once cancelled.
    bool track(int fd);

    std::mutex lock;
    bool cancelled = false;
    std::shared_ptr<DetachedLookup<DialResolution>> lookup; // the look-up being waited for
    int dialling = -1;                                       // the socket being connected
};
