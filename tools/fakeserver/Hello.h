#pragma once

#include "fakeserver/Message.h"

#include <array>
#include <cstdint>
#include <string>

namespace fakeserver {

// A hello with every field present.
inline constexpr std::uint32_t kFullHelloPayloadLength = 724;

// The fields of the server's hello. Texts are written as UTF-8 bytes, cut to their field, and
// NUL-padded; a text as long as its field has no NUL.
struct HelloFields {
    std::uint8_t protocolVersion = 8;
    std::string name = "Fake USB Server";
    std::string serial = "FAKE-0001";
    std::array<std::uint8_t, 16> uuid{};
    std::array<std::uint8_t, 3> version{1, 0, 0};
    std::uint8_t remoteAdmin = 0;
    std::string hostName = "fakehost";
    std::string interfaceName = "lo";
    bool rendezvousAvailable = false;
    bool rendezvousEnabled = false;
    std::array<std::uint8_t, 16> rendezvousId{};
    std::array<std::uint8_t, 4> rendezvousPin{};
    std::uint8_t rendezvousAuthorized = 0;
    bool uaspSupported = false;
    // The payload is cut to (or zero-padded up to) this length; the fields beyond a cut are
    // not sent.
    std::uint32_t payloadLength = kFullHelloPayloadLength;
};

Message buildHello(const HelloFields& fields);

}  // namespace fakeserver
