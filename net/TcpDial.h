#pragma once
// Dialling a server by name and port, on the connection's connect thread. A name that is not
// a numeric address is looked up on a detached thread shared with other dials of the same
// name (NameLookup), so a stop never waits for the name service, and the socket being
// connected is shut down by cancel(): a close from another thread ends the dial at once,
// wherever it is.

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/UniqueFd.h"
#include "net/NameLookup.h"

struct DialRequest {
    std::string host; // without brackets
    std::string port;
    int lookupFlags = 0;                  // getaddrinfo's ai_flags
    bool noDelay = false;                 // TCP_NODELAY on the socket
    bool everyAddress = false;            // go on to the next address when a connect fails or times out
    std::chrono::milliseconds perAddress; // how long one connect may take
    std::chrono::steady_clock::time_point deadline; // when the look-up or a connect gives up
    LookupShare lookupShare = LookupShare::administrator; // whose slot a name look-up it starts takes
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
    // getaddrinfo's code for a look-up failure: EAI_AGAIN when out of time, EAI_SYSTEM when
    // the look-up's thread could not start
    int lookupError = 0;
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

    // Set by cancel(): lets go of a shared look-up, which runs on for the others waiting.
    std::stop_source cancelled;
    std::mutex lock;
    int dialling = -1; // the socket being connected; guarded by lock, as is the cancel
};
