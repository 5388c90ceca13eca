#pragma once

// The client end of a link over stock ENet on a punched UDP socket, for the fake server's
// tests: single-threaded, the host serviced only while a read waits.

#include "TestClient.h"

#include <cstdint>
#include <memory>

namespace testclient {

struct PunchedEnd {
    int socket = -1; // taken over
    std::uint32_t peerAddress = 0; // IPv4, host order
    std::uint16_t peerPort = 0;
    bool waits = false; // true: wait for the peer's connection; false: connect to it
};

// The link once connected; throws when there is none within a few seconds.
std::unique_ptr<Channel> connectEnet(const PunchedEnd& end);
// A TLS client end over another channel, accepting any server certificate; throws when the
// handshake fails.
std::unique_ptr<Channel> connectTlsOver(std::unique_ptr<Channel> carrier);

}  // namespace testclient
