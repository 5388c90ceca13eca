#pragma once
// The rendezvous server's own view of the wire: the 90-byte packets with their field
// offsets, X25519 with keys as 32-byte big-endian numbers, and Blowfish-256 in CFB64 mode
// from the fixed initialisation vector.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rendezvous_tool {

constexpr std::size_t packetSize = 90;
using Packet = std::array<std::uint8_t, packetSize>;
using Key = std::array<std::uint8_t, 32>;
using Identity = std::array<std::uint8_t, 16>;
using Pin = std::array<std::uint8_t, 4>;

// Packet types.
enum : std::uint8_t {
    clientKey = 1,
    serverKey = 2,
    registerRequest = 3,
    registerAck = 4,
    keepalive = 5,
    connectRequest = 6,
    peerFound = 7,
    probe = 8,
    probeAnswer = 9,
    keepaliveAck = 10,
    done = 11,
    wrongPin = 12,
};

// Field offsets, by packet (byte 0 is the type).
namespace field {
constexpr std::size_t sessionId = 1;  // 2, 3, 5, 6, 8, 9, 11
constexpr std::size_t publicKey = 5;  // 1, 2
constexpr std::size_t identity = 5;   // 3, 6, 8, 9, 12
constexpr std::size_t pin = 21;       // 3, 6, 12
constexpr std::size_t word = 25;      // 3
constexpr std::size_t mode = 29;      // 3
constexpr std::size_t localPort = 30; // 3
constexpr std::size_t localIpv4 = 32; // 3
constexpr std::size_t ackWord = 5;    // 4
constexpr std::size_t ackResult = 9;  // 4
constexpr std::size_t peerKey = 5;    // 7
constexpr std::size_t endpoint1 = 37; // 7: port, then IPv4
constexpr std::size_t endpoint2 = 43; // 7
constexpr std::size_t probeKey = 21;  // 8
constexpr std::size_t probeText = 53; // 8
constexpr std::size_t answerText = 21; // 9
constexpr std::size_t answerKey = 58;  // 9
constexpr std::size_t textSize = 37;
} // namespace field

std::uint16_t get16(const Packet& packet, std::size_t at);
std::uint32_t get32(const Packet& packet, std::size_t at);
void put16(Packet& packet, std::size_t at, std::uint16_t value);
void put32(Packet& packet, std::size_t at, std::uint32_t value);

template <std::size_t N>
std::array<std::uint8_t, N> getBytes(const Packet& packet, std::size_t at)
{
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i)
        bytes[i] = packet[at + i];
    return bytes;
}
template <std::size_t N>
void putBytes(Packet& packet, std::size_t at, const std::array<std::uint8_t, N>& bytes)
{
    for (std::size_t i = 0; i < N; ++i)
        packet[at + i] = bytes[i];
}

Packet encrypt(const Key& key, const Packet& plain);
Packet decrypt(const Key& key, const Packet& ciphered);

// One X25519 key pair of the server's side of a session.
class KeyPair {
public:
    KeyPair();
    ~KeyPair();
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    bool generate();
    const Key& publicKey() const { return ownPublic; }
    // The shared X coordinate, big-endian; nothing on failure or when it is zero.
    std::optional<Key> agree(const Key& peerPublic);

private:
    struct State;
    State* state;
    Key ownPublic{};
};

} // namespace rendezvous_tool
