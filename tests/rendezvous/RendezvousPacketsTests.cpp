/*
 * Tests the fixed-size rendezvous packets. Builders must put the type at offset 0 and each field
 * at a fixed offset, with zeros everywhere else. Readers must take the fields back from the same
 * offsets and refuse any packet whose type byte is not their own. The expected packets are
 * assembled from maps of offset to bytes, so the tests pin down the wire layout, including
 * big-endian integers: session 0x01020304 becomes 1, 2, 3, 4.
 */
#include "net/rendezvous/RendezvousPackets.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

// N bytes counting up from first, wrapping past 255. E.g. kKey runs from 0x40 to 0x5F.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first)
{
    std::array<std::uint8_t, N> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

const RendezvousId kId = counting<16>(0x10);
const RendezvousPin kPin = {0xA1, 0xA2, 0xA3, 0xA4};
const RendezvousKey kKey = counting<32>(0x40);

// The expected packet: zeros, the type, and each field's bytes at its offset.
RendezvousPacket expected(std::uint8_t type, const std::map<std::size_t, std::vector<std::uint8_t>>& fields)
{
    RendezvousPacket packet{};
    packet[0] = type;
    for (const auto& [offset, bytes] : fields)
        std::copy(bytes.begin(), bytes.end(), packet.begin() + static_cast<std::ptrdiff_t>(offset));
    return packet;
}

template <std::size_t N>
std::vector<std::uint8_t> bytesOf(const std::array<std::uint8_t, N>& array)
{
    return {array.begin(), array.end()};
}

TEST(RendezvousPacketsTest, BuiltPacketsHaveTheirFieldsAtTheirOffsets)
{
    RendezvousRegistration registration;
    registration.sessionId = 0x01020304;
    registration.own = {kId, kPin};
    registration.registrationWord = 0xCAFEBABE;
    registration.local = {0x1F90, 0x0A090001};
    RendezvousText echoed{};
    // echoed holds "server" followed by zeros. copy_n takes 6 characters and leaves out the
    // terminating null.
    std::copy_n("server", 6, echoed.begin());

    struct Case {
        const char* name;
        RendezvousPacket built;
        RendezvousPacket wanted;
    };
    // In register, the id sits at 5 to 20, the pin at 21 to 24 and the word at 25 to 28. A zero
    // byte at 29 is followed by the port at 30 and 31 and the address at 32 to 35. E.g. 0x0A090001
    // gives 10, 9, 0, 1. In the probe answer, the echoed text comes before the key.
    const Case cases[] = {
        {"client key", buildClientKey(kKey), expected(1, {{5, bytesOf(kKey)}})},
        {"register", buildRegister(registration),
         expected(3, {{1, {1, 2, 3, 4}},
                      {5, bytesOf(kId)},
                      {21, bytesOf(kPin)},
                      {25, {0xCA, 0xFE, 0xBA, 0xBE}},
                      {29, {0}},
                      {30, {0x1F, 0x90}},
                      {32, {10, 9, 0, 1}}})},
        {"keep-alive", buildKeepalive(0xA0B0C0D0), expected(5, {{1, {0xA0, 0xB0, 0xC0, 0xD0}}})},
        {"connect request", buildConnectRequest(7, {kId, kPin}),
         expected(6, {{1, {0, 0, 0, 7}}, {5, bytesOf(kId)}, {21, bytesOf(kPin)}})},
        {"probe", buildProbe(9, kId, kKey, "client"),
         expected(8, {{1, {0, 0, 0, 9}}, {5, bytesOf(kId)}, {21, bytesOf(kKey)}, {53, {'c', 'l', 'i', 'e', 'n', 't'}}})},
        {"probe answer", buildProbeAnswer(9, kId, echoed, kKey),
         expected(9, {{1, {0, 0, 0, 9}}, {5, bytesOf(kId)}, {21, {'s', 'e', 'r', 'v', 'e', 'r'}}, {58, bytesOf(kKey)}})},
        {"done", buildDone(0x00FF00FF), expected(11, {{1, {0x00, 0xFF, 0x00, 0xFF}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.wanted);
    }
}

TEST(RendezvousPacketsTest, ARoleTextLongerThanItsFieldIsCutToIt)
{
    const std::string longText(50, 'x');
    // The probe's text field starts at 53 and holds 37 bytes, so 50 x's are cut to 37. The count
    // runs to the packet's end, so no x may appear past the field either.
    const RendezvousPacket probe = buildProbe(1, kId, kKey, longText);
    EXPECT_EQ(std::count(probe.begin() + 53, probe.end(), 'x'), 37);
}

TEST(RendezvousPacketsTest, ReceivedPacketsAreReadFromTheirOffsets)
{
    const auto serverKey = readServerKey(expected(2, {{1, {0x11, 0x22, 0x33, 0x44}}, {5, bytesOf(kKey)}}));
    ASSERT_TRUE(serverKey);
    EXPECT_EQ(serverKey->sessionId, 0x11223344u);
    EXPECT_EQ(serverKey->serverPublicKey, kKey);

    // The ack's word is read from offset 5 and its result from offset 9.
    const auto ack = readRegisterAck(expected(4, {{5, {0xDE, 0xAD, 0xBE, 0xEF}}, {9, {1}}}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->registrationWord, 0xDEADBEEFu);
    EXPECT_EQ(ack->result, 1);

    const auto found = readPeerFound(
        expected(7, {{5, bytesOf(kKey)}, {37, {0x12, 0x34, 10, 9, 0, 2}}, {43, {0x56, 0x78, 192, 168, 1, 9}}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->peerKey, kKey);
    // The bytes 0x12, 0x34, 10, 9, 0, 2 give port 0x1234 and address 0x0A090002.
    EXPECT_EQ(found->endpoint1, (RendezvousEndpoint{0x1234, 0x0A090002}));
    EXPECT_EQ(found->endpoint2, (RendezvousEndpoint{0x5678, 0xC0A80109}));

    // The bytes 0, 0, 1, 0 are big-endian 256. 'p' at 53 and 'z' at 89 are the text's first and
    // last bytes.
    const auto probe = readProbe(expected(8, {{1, {0, 0, 1, 0}}, {5, bytesOf(kId)}, {21, bytesOf(kKey)}, {53, {'p'}}, {89, {'z'}}}));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->sessionId, 256u);
    EXPECT_EQ(probe->senderId, kId);
    EXPECT_EQ(probe->senderKey, kKey);
    EXPECT_EQ(probe->text[0], 'p');
    EXPECT_EQ(probe->text[36], 'z');

    // The probe answer's text spans offsets 21 to 57, so 'y' at 57 is text[36], just before the
    // key at 58.
    const auto answer = readProbeAnswer(expected(9, {{5, bytesOf(kId)}, {21, {'e'}}, {57, {'y'}}, {58, bytesOf(kKey)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->senderId, kId);
    EXPECT_EQ(answer->senderKey, kKey);
    EXPECT_EQ(answer->text[0], 'e');
    EXPECT_EQ(answer->text[36], 'y');

    const auto wrongPin = readWrongPin(expected(12, {{5, bytesOf(kId)}, {21, bytesOf(kPin)}}));
    ASSERT_TRUE(wrongPin);
    EXPECT_EQ(wrongPin->refused.id, kId);
    EXPECT_EQ(wrongPin->refused.pin, kPin);
}

TEST(RendezvousPacketsTest, AReaderRefusesAPacketOfAnotherType)
{
    // A done packet's type is RENDEZVOUS_DONE, and each reader must return an empty result for it.
    const RendezvousPacket done = buildDone(1);
    EXPECT_EQ(rendezvousPacketType(done), RENDEZVOUS_DONE);
    EXPECT_FALSE(readServerKey(done));
    EXPECT_FALSE(readRegisterAck(done));
    EXPECT_FALSE(readPeerFound(done));
    EXPECT_FALSE(readProbe(done));
    EXPECT_FALSE(readProbeAnswer(done));
    EXPECT_FALSE(readWrongPin(done));
}

} // namespace
