/*
 * Builds and parses the fixed-size rendezvous packets. Byte 0 holds the type and bytes 1 to 4 hold
 * a big-endian session id. Every other field sits at a fixed offset that depends on the packet
 * type. Builders start from a zero-filled packet of the wanted type and write fields through
 * WireWriter. Readers check only the type byte and then copy fields out through WireReader,
 * returning nothing for any other type.
 */
#include "net/rendezvous/RendezvousPackets.h"

#include "net/WireFields.h"

#include <algorithm>

namespace {

// Byte offsets of the fields, by packet.
namespace at {
constexpr std::size_t type = 0;
constexpr std::size_t sessionId = 1;
constexpr std::size_t publicKey = 5;       // 1, 2
// Several offsets share byte 5, just after the session id, because each applies to a different
// packet type.
constexpr std::size_t id = 5;              // 3, 6, 8, 9, 12
constexpr std::size_t pin = 21;            // 3, 6, 12
constexpr std::size_t registrationWord = 25;
constexpr std::size_t mode = 29;
constexpr std::size_t localPort = 30;
constexpr std::size_t localAddress = 32;
constexpr std::size_t ackWord = 5;
constexpr std::size_t ackResult = 9;
constexpr std::size_t peerKey = 5;
// An endpoint takes 6 bytes, a 2-byte port and a 4-byte address, so endpoint2 at 43 follows
// endpoint1 at 37 directly.
constexpr std::size_t endpoint1 = 37;
constexpr std::size_t endpoint2 = 43;
constexpr std::size_t probeKey = 21;
constexpr std::size_t probeText = 53;
constexpr std::size_t answerText = 21;
constexpr std::size_t answerKey = 58;
} // namespace at

// Copies exactly N bytes, the size of the destination array, starting at the offset.
template <std::size_t N>
void copyOut(const WireReader& reader, std::size_t offset, std::array<std::uint8_t, N>& out)
{
    const auto field = reader.range(offset, N);
    std::copy(field.begin(), field.end(), out.begin());
}

// The port is read big-endian at the offset, and the address at the offset plus 2. Both end up in
// host order.
RendezvousEndpoint readEndpoint(const WireReader& reader, std::size_t offset)
{
    return {reader.u16be(offset), reader.u32be(offset + 2)};
}

// The packet starts zero-filled, so every field a builder leaves unset goes out as zeros.
RendezvousPacket typed(RendezvousPacketType type)
{
    RendezvousPacket packet{};
    packet[at::type] = type;
    return packet;
}

RendezvousPacket withSessionId(RendezvousPacketType type, std::uint32_t sessionId)
{
    RendezvousPacket packet = typed(type);
    WireWriter(packet).u32be(at::sessionId, sessionId);
    return packet;
}

// A reader over the packet when it has the wanted type.
std::optional<WireReader> readerOf(const RendezvousPacket& packet, RendezvousPacketType type)
{
    // Nothing beyond the type byte is checked. The fields are taken as they stand.
    if (packet[at::type] != type)
        return std::nullopt;
    return WireReader(packet);
}

// Probe and answer share this layout except that the key and the text swap places: a probe has its
// key at 21 and its text at 53, an answer its text at 21 and its key at 58.
RendezvousPeerHello readHello(const WireReader& reader, std::size_t keyAt, std::size_t textAt)
{
    RendezvousPeerHello hello;
    hello.sessionId = reader.u32be(at::sessionId);
    copyOut(reader, at::id, hello.senderId);
    copyOut(reader, keyAt, hello.senderKey);
    copyOut(reader, textAt, hello.text);
    return hello;
}

} // namespace

RendezvousPacket buildClientKey(const RendezvousKey& publicKey)
{
    RendezvousPacket packet = typed(RENDEZVOUS_CLIENT_KEY);
    WireWriter(packet).range(at::publicKey, publicKey);
    return packet;
}

RendezvousPacket buildRegister(const RendezvousRegistration& registration)
{
    RendezvousPacket packet = withSessionId(RENDEZVOUS_REGISTER, registration.sessionId);
    WireWriter writer(packet);
    writer.range(at::id, registration.own.id);
    writer.range(at::pin, registration.own.pin);
    writer.u32be(at::registrationWord, registration.registrationWord);
    writer.u8(at::mode, registration.mode);
    writer.u16be(at::localPort, registration.local.port);
    writer.u32be(at::localAddress, registration.local.address);
    return packet;
}

RendezvousPacket buildKeepalive(std::uint32_t sessionId)
{
    return withSessionId(RENDEZVOUS_KEEPALIVE, sessionId);
}

RendezvousPacket buildConnectRequest(std::uint32_t sessionId, const RendezvousIdentity& wanted)
{
    RendezvousPacket packet = withSessionId(RENDEZVOUS_CONNECT_REQUEST, sessionId);
    WireWriter writer(packet);
    writer.range(at::id, wanted.id);
    writer.range(at::pin, wanted.pin);
    return packet;
}

RendezvousPacket buildProbe(std::uint32_t sessionId, const RendezvousId& ownId, const RendezvousKey& ownSessionKey,
                            std::string_view roleText)
{
    RendezvousPacket packet = withSessionId(RENDEZVOUS_PROBE, sessionId);
    WireWriter writer(packet);
    writer.range(at::id, ownId);
    writer.range(at::probeKey, ownSessionKey);
    // The role text is written with rendezvousTextSize as its bound.
    writer.text(at::probeText, roleText, rendezvousTextSize);
    return packet;
}

RendezvousPacket buildProbeAnswer(std::uint32_t sessionId, const RendezvousId& ownId, const RendezvousText& echoedText,
                                  const RendezvousKey& ownSessionKey)
{
    RendezvousPacket packet = withSessionId(RENDEZVOUS_PROBE_ANSWER, sessionId);
    WireWriter writer(packet);
    writer.range(at::id, ownId);
    // The answer carries back the text taken from the probe.
    writer.range(at::answerText, echoedText);
    writer.range(at::answerKey, ownSessionKey);
    return packet;
}

RendezvousPacket buildDone(std::uint32_t sessionId)
{
    return withSessionId(RENDEZVOUS_DONE, sessionId);
}

// Returns the raw type byte without comparing it to any known type.
std::uint8_t rendezvousPacketType(const RendezvousPacket& packet)
{
    return packet[at::type];
}

std::optional<RendezvousServerKey> readServerKey(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_SERVER_KEY);
    if (!reader)
        return std::nullopt;
    RendezvousServerKey key;
    key.sessionId = reader->u32be(at::sessionId);
    // The server's key sits at the same offset, 5, as the client's key in buildClientKey.
    copyOut(*reader, at::publicKey, key.serverPublicKey);
    return key;
}

std::optional<RendezvousRegisterAck> readRegisterAck(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_REGISTER_ACK);
    if (!reader)
        return std::nullopt;
    // A 4-byte big-endian word at 5 is followed by a one-byte result at 9.
    return RendezvousRegisterAck{reader->u32be(at::ackWord), reader->u8(at::ackResult)};
}

std::optional<RendezvousPeerFound> readPeerFound(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_PEER_FOUND);
    if (!reader)
        return std::nullopt;
    RendezvousPeerFound found;
    copyOut(*reader, at::peerKey, found.peerKey);
    found.endpoint1 = readEndpoint(*reader, at::endpoint1);
    found.endpoint2 = readEndpoint(*reader, at::endpoint2);
    return found;
}

std::optional<RendezvousPeerHello> readProbe(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_PROBE);
    if (!reader)
        return std::nullopt;
    return readHello(*reader, at::probeKey, at::probeText);
}

std::optional<RendezvousPeerHello> readProbeAnswer(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_PROBE_ANSWER);
    if (!reader)
        return std::nullopt;
    return readHello(*reader, at::answerKey, at::answerText);
}

std::optional<RendezvousWrongPin> readWrongPin(const RendezvousPacket& packet)
{
    const auto reader = readerOf(packet, RENDEZVOUS_WRONG_PIN);
    if (!reader)
        return std::nullopt;
    RendezvousWrongPin wrongPin;
    // The refused identity is read from the same id and pin offsets that the register and connect
    // request packets write.
    copyOut(*reader, at::id, wrongPin.refused.id);
    copyOut(*reader, at::pin, wrongPin.refused.pin);
    return wrongPin;
}
