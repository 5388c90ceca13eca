#pragma once
// The rendezvous packets: one UDP datagram of exactly 90 bytes over IPv4, byte 0 the type.
// Numbers (session id, ports, IPv4 addresses) travel in network byte order; identities,
// pins, keys and texts are raw bytes; bytes a packet does not use are zero.
//
// The builders make the packets this client sends, before ciphering; the readers take a
// deciphered packet apart and give nothing when its type is another one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/RendezvousIdentity.h"

inline constexpr std::size_t rendezvousPacketSize = 90;
inline constexpr std::size_t rendezvousTextSize = 37;

using RendezvousPacket = std::array<std::uint8_t, rendezvousPacketSize>;
using RendezvousKey = std::array<std::uint8_t, 32>;
using RendezvousText = std::array<std::uint8_t, rendezvousTextSize>;

enum RendezvousPacketType : std::uint8_t {
    RENDEZVOUS_CLIENT_KEY = 1,
    RENDEZVOUS_SERVER_KEY = 2,
    RENDEZVOUS_REGISTER = 3,
    RENDEZVOUS_REGISTER_ACK = 4,
    RENDEZVOUS_KEEPALIVE = 5,
    RENDEZVOUS_CONNECT_REQUEST = 6,
    RENDEZVOUS_PEER_FOUND = 7,
    RENDEZVOUS_PROBE = 8,
    RENDEZVOUS_PROBE_ANSWER = 9,
    RENDEZVOUS_KEEPALIVE_ACK = 10,
    RENDEZVOUS_DONE = 11,
    RENDEZVOUS_WRONG_PIN = 12,
};

// An IPv4 endpoint in host byte order.
struct RendezvousEndpoint {
    std::uint16_t port = 0;
    std::uint32_t address = 0;
    bool operator==(const RendezvousEndpoint&) const = default;
};

struct RendezvousRegistration {
    std::uint32_t sessionId = 0;
    RendezvousIdentity own;
    std::uint32_t registrationWord = 0;
    std::uint8_t mode = 0;
    RendezvousEndpoint local; // the socket's own port and IPv4 address (0 when not IPv4)
};

RendezvousPacket buildClientKey(const RendezvousKey& publicKey);
RendezvousPacket buildRegister(const RendezvousRegistration& registration);
RendezvousPacket buildKeepalive(std::uint32_t sessionId);
RendezvousPacket buildConnectRequest(std::uint32_t sessionId, const RendezvousIdentity& wanted);
// The role text fills the 37-byte text field, cut to it, zeros after it.
RendezvousPacket buildProbe(std::uint32_t sessionId, const RendezvousId& ownId, const RendezvousKey& ownSessionKey,
                            std::string_view roleText);
RendezvousPacket buildProbeAnswer(std::uint32_t sessionId, const RendezvousId& ownId, const RendezvousText& echoedText,
                                  const RendezvousKey& ownSessionKey);
RendezvousPacket buildDone(std::uint32_t sessionId);

struct RendezvousServerKey {
    std::uint32_t sessionId = 0;
    RendezvousKey serverPublicKey{};
};
struct RendezvousRegisterAck {
    std::uint32_t registrationWord = 0;
    std::uint8_t result = 0;
};
struct RendezvousPeerFound {
    RendezvousKey peerKey{};
    RendezvousEndpoint endpoint1;
    RendezvousEndpoint endpoint2;
};
// A probe and a probe answer carry the same things, at other offsets.
struct RendezvousPeerHello {
    std::uint32_t sessionId = 0;
    RendezvousId senderId{};
    RendezvousKey senderKey{};
    RendezvousText text{};
};
// The identity and pin of a refused connect request, as it was asked for.
struct RendezvousWrongPin {
    RendezvousIdentity refused;
};

std::uint8_t rendezvousPacketType(const RendezvousPacket& packet);
std::optional<RendezvousServerKey> readServerKey(const RendezvousPacket& packet);
std::optional<RendezvousRegisterAck> readRegisterAck(const RendezvousPacket& packet);
std::optional<RendezvousPeerFound> readPeerFound(const RendezvousPacket& packet);
std::optional<RendezvousPeerHello> readProbe(const RendezvousPacket& packet);
std::optional<RendezvousPeerHello> readProbeAnswer(const RendezvousPacket& packet);
std::optional<RendezvousWrongPin> readWrongPin(const RendezvousPacket& packet);
