// The receiver's rules, fed with deciphered packets straight, without sockets.
#include "net/rendezvous/RendezvousCipher.h"
#include "net/rendezvous/RendezvousReceiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Consecutive bytes from `first` upward, so idOf(0x10) is 0x10, 0x11, 0x12 and so on; ids built
// from 0x10, 0x30 and 0x70 differ from their first byte.
RendezvousId idOf(std::uint8_t first)
{
    RendezvousId id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

RendezvousKey keyOf(std::uint8_t fill)
{
    RendezvousKey key{};
    key.fill(fill);
    return key;
}

// This side's identity, the peer it wants, both keys and both session numbers. The peer's packets
// are built with the kPeer values, and what this side sends must carry the kOwn ones.
const RendezvousId kOwnId = idOf(0x10);
const RendezvousId kPeerId = idOf(0x30);
const RendezvousPin kPeerPin = {1, 2, 3, 4};
const RendezvousKey kOwnKey = keyOf(0x11);
const RendezvousKey kPeerKey = keyOf(0x22);
constexpr std::uint32_t kOwnSession = 0x0A0B0C0D;
constexpr std::uint32_t kPeerSession = 0x01020304;

// An IPv4 endpoint in a sockaddr_storage, the form in which the receiver takes a packet's source.
sockaddr_storage endpoint(const char* address, std::uint16_t port)
{
    sockaddr_storage storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    inet_pton(AF_INET, address, &ipv4.sin_addr);
    return storage;
}

std::string textOf(const sockaddr_storage& storage)
{
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(storage);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ipv4.sin_port));
}

// The fixed-size text field, zero after the copied characters.
RendezvousText textField(std::string_view text)
{
    RendezvousText field{};
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

struct WrongPinCall {
    RendezvousId id;
    RendezvousPin pin;
};

class RendezvousReceiverTest : public testing::Test {
protected:
    // The context expects the wanted peer. `user` points at wrongPins, so the wrongPin callback
    // records each report there, and roleText gives "client" as this side's text.
    RendezvousReceiverTest()
    {
        context.own.id = kOwnId;
        context.wanted = {kPeerId, kPeerPin};
        context.sessionId = kOwnSession;
        context.ownSessionKey = kOwnKey;
        context.user = &wrongPins;
        context.callbacks.roleText = [] { return "client"; };
        context.callbacks.wrongPin = [](const RendezvousId& id, const RendezvousPin& pin, void* user) {
            static_cast<std::vector<WrongPinCall>*>(user)->push_back({id, pin});
        };
    }

    // Everything queued so far, and whether the handling closed the queue to end the sender.
    // The queue is then made anew, as for the next session.
    struct Queued {
        std::vector<RendezvousQueueItem> items;
        bool ended = false;
    };
    // A sentinel packet of all 0xFF goes in last. If it comes out, the queue was still open; if it
    // is missing, the handling had closed the queue.
    Queued drain()
    {
        RendezvousQueueItem sentinel;
        sentinel.packet.fill(0xFF);
        context.sendQueue->push(sentinel); // dropped when the queue is closed already
        context.sendQueue->close();
        Queued queued;
        while (std::optional<RendezvousQueueItem> item = context.sendQueue->take())
            queued.items.push_back(*item);
        // The queue counts as closed when nothing came out or the sentinel is not last. Otherwise
        // the sentinel is taken off the items.
        queued.ended = queued.items.empty() || queued.items.back().packet != sentinel.packet;
        if (!queued.ended)
            queued.items.pop_back();
        // A fresh open queue, so later packets in the same test are queued again.
        context.sendQueue.emplace();
        return queued;
    }
    std::vector<RendezvousQueueItem> queued()
    {
        return drain().items;
    }

    void receive(const RendezvousPacket& packet, const sockaddr_storage& from = endpoint("10.9.0.2", 4000))
    {
        rendezvousHandlePacket(context, packet, from);
    }

    // The peer's probe carries its session, identity, key and role text "server". Its answer
    // carries "client", the text this side's probe gives.
    static RendezvousPacket peerProbe(const RendezvousId& sender = kPeerId)
    {
        return buildProbe(kPeerSession, sender, kPeerKey, "server");
    }
    static RendezvousPacket peerAnswer(const RendezvousId& sender = kPeerId)
    {
        return buildProbeAnswer(kPeerSession, sender, textField("client"), kPeerKey);
    }

    RendezvousContext context;
    std::vector<WrongPinCall> wrongPins;
};

// Layout used here: type at byte 0, the peer's key from byte 5, and two endpoints at 37 and 43.
// Each is a big-endian port in two bytes, then four address bytes; port 5001 (0x1389) goes in as
// 0x13, 0x89.
RendezvousPacket peerFound(std::uint16_t port1, const char* address1, std::uint16_t port2, const char* address2)
{
    RendezvousPacket packet{};
    packet[0] = RENDEZVOUS_PEER_FOUND;
    std::copy(kPeerKey.begin(), kPeerKey.end(), packet.begin() + 5);
    auto put = [&](std::size_t at, std::uint16_t port, const char* address) {
        in_addr value{};
        inet_pton(AF_INET, address, &value);
        packet[at] = static_cast<std::uint8_t>(port >> 8);
        packet[at + 1] = static_cast<std::uint8_t>(port);
        std::memcpy(packet.data() + at + 2, &value, 4); // already in network order
    };
    put(37, port1, address1);
    put(43, port2, address2);
    return packet;
}

TEST_F(RendezvousReceiverTest, APeerFoundQueuesProbesToItsUsableEndpointsTheSecondFirst)
{
    struct Case {
        const char* name;
        RendezvousPacket packet;
        std::vector<std::string> destinations;
    };
    const Case cases[] = {
        {"both endpoints", peerFound(5001, "10.9.0.2", 5002, "192.168.7.2"), {"192.168.7.2:5002", "10.9.0.2:5001"}},
        {"second without address", peerFound(5001, "10.9.0.2", 5002, "0.0.0.0"), {"10.9.0.2:5001"}},
        {"first without port", peerFound(0, "10.9.0.2", 5002, "192.168.7.2"), {"192.168.7.2:5002"}},
        {"neither", peerFound(0, "10.9.0.2", 5002, "0.0.0.0"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receive(c.packet);
        const auto items = queued();
        ASSERT_EQ(items.size(), c.destinations.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(textOf(items[i].destination), c.destinations[i]);
            // Each probe goes out under the peer's key taken from the packet, and carries this
            // side's session, identity, key and roleText.
            EXPECT_EQ(items[i].key, kPeerKey);
            EXPECT_EQ(items[i].packet, buildProbe(kOwnSession, kOwnId, kOwnKey, "client"));
        }
    }
}

TEST_F(RendezvousReceiverTest, AProbeIsAnsweredOnceAndItsAnswerDecidesToWait)
{
    const sockaddr_storage peer = endpoint("10.9.0.2", 4000);
    receive(peerProbe(), peer);
    // A second probe, from another port and with another key and text, queues nothing and changes
    // none of the stored peer values.
    receive(buildProbe(kPeerSession, kPeerId, keyOf(0x99), "again"), endpoint("10.9.0.2", 4444));
    auto items = queued();
    ASSERT_EQ(items.size(), 1u);
    // The answer echoes the probe's text "server" and is ciphered with the key the probe brought.
    EXPECT_EQ(items[0].packet, buildProbeAnswer(kOwnSession, kOwnId, textField("server"), kOwnKey));
    EXPECT_EQ(items[0].key, kPeerKey);
    EXPECT_EQ(textOf(items[0].destination), "10.9.0.2:4000");
    EXPECT_TRUE(context.probeAnswered);
    EXPECT_EQ(context.peerId, kPeerId);
    EXPECT_EQ(context.peerKey, kPeerKey);
    EXPECT_EQ(context.peerText, textField("server"));
    EXPECT_EQ(textOf(context.peerAddress), "10.9.0.2:4000");

    // The answer comes while ours may still wait in the queue: this side waits for the
    // transport connection and sends no done.
    receive(peerAnswer());
    EXPECT_TRUE(context.receivedConfirm);
    EXPECT_TRUE(context.serverModeResult);
    const Queued after = drain();
    EXPECT_TRUE(after.items.empty());
    EXPECT_TRUE(after.ended) << "the receiver ends the sender after the answer";
}

TEST_F(RendezvousReceiverTest, ThePeersAnswerFirstIsConfirmedWithOneDoneAndThisSideConnects)
{
    // The replay comes from port 4200, but the one done goes to 4100, where the first answer came
    // from.
    receive(peerAnswer(), endpoint("10.9.0.2", 4100));
    receive(peerAnswer(), endpoint("10.9.0.2", 4200)); // replayed
    receive(peerProbe());                               // too late: ignored
    const auto items = queued();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].packet, buildDone(kOwnSession));
    EXPECT_EQ(items[0].key, kPeerKey);
    EXPECT_EQ(textOf(items[0].destination), "10.9.0.2:4100");
    EXPECT_TRUE(context.receivedConfirm);
    // Once the peer has answered first, this side connects rather than waits.
    EXPECT_FALSE(context.serverModeResult);
    EXPECT_EQ(context.peerText, textField("client"));
    EXPECT_EQ(context.peerKey, kPeerKey);
}

TEST_F(RendezvousReceiverTest, AProbeThenADoneDecidesToWait)
{
    receive(peerProbe());
    receive(buildDone(kPeerSession));
    const Queued queued = drain();
    ASSERT_EQ(queued.items.size(), 1u);
    EXPECT_EQ(rendezvousPacketType(queued.items[0].packet), RENDEZVOUS_PROBE_ANSWER);
    // The done after this side's answer closes the queue, as the peer's answer does in the test
    // above.
    EXPECT_TRUE(queued.ended);
    EXPECT_TRUE(context.receivedConfirm);
    EXPECT_TRUE(context.serverModeResult);
}

// The server side of the punching (mode 1) connects where the client side waits.
TEST_F(RendezvousReceiverTest, InMode1AProbeThenAnAnswerDecidesToConnect)
{
    // Mode 1 inverts the outcome of the same probe-then-answer order that makes mode 0 wait.
    context.mode = 1;
    receive(peerProbe());
    receive(peerAnswer());
    EXPECT_TRUE(context.receivedConfirm);
    EXPECT_FALSE(context.serverModeResult);
}

TEST_F(RendezvousReceiverTest, OnlyTheWantedPeerAndAnAnswerGivenCountAsConfirmation)
{
    const RendezvousId stranger = idOf(0x70);
    receive(peerProbe(stranger));
    receive(peerAnswer(stranger));
    // The stranger's probe got no answer, so no answer went out for a done to confirm.
    receive(buildDone(kPeerSession)); // confirms nothing this side gave
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(context.probeAnswered);
    EXPECT_FALSE(context.receivedConfirm);
}

TEST_F(RendezvousReceiverTest, AWrongPinCountsOnlyForTheWantedIdentityAndPin)
{
    // Refusal layout: type at byte 0, identity from byte 5, PIN from byte 21.
    auto refusal = [](const RendezvousId& id, const RendezvousPin& pin) {
        RendezvousPacket packet{};
        packet[0] = RENDEZVOUS_WRONG_PIN;
        std::copy(id.begin(), id.end(), packet.begin() + 5);
        std::copy(pin.begin(), pin.end(), packet.begin() + 21);
        return packet;
    };
    // Another identity, then the wanted identity with a different last PIN digit: neither reaches
    // the callback.
    receive(refusal(idOf(0x70), kPeerPin));
    receive(refusal(kPeerId, {1, 2, 3, 5}));
    EXPECT_TRUE(wrongPins.empty());
    receive(refusal(kPeerId, kPeerPin));
    ASSERT_EQ(wrongPins.size(), 1u);
    EXPECT_EQ(wrongPins[0].id, kPeerId);
    EXPECT_EQ(wrongPins[0].pin, kPeerPin);
    const Queued queued = drain();
    EXPECT_TRUE(queued.items.empty());
    EXPECT_FALSE(queued.ended) << "the session goes on";
}

TEST_F(RendezvousReceiverTest, OnlyDatagramsOfExactlyOnePacketAreDecipheredAndHandled)
{
    RendezvousPacket ciphered{};
    // Ciphered with this side's key, as the peer would send it.
    rendezvousEncrypt(kOwnKey, peerProbe(), ciphered);
    // Lengths just below and just above one packet, none, and much longer. The longer datagrams
    // start with the whole ciphered packet and must still be dropped, so only the exact size is
    // handled.
    for (std::size_t length : {0u, 1u, 89u, 91u, 200u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> datagram(length, 0);
        std::copy_n(ciphered.begin(), std::min(length, ciphered.size()), datagram.begin());
        rendezvousHandleDatagram(context, datagram, endpoint("10.9.0.2", 4000));
        EXPECT_FALSE(context.probeAnswered);
    }
    rendezvousHandleDatagram(context, ciphered, endpoint("10.9.0.2", 4000));
    EXPECT_TRUE(context.probeAnswered);
}

TEST_F(RendezvousReceiverTest, AKeepaliveAnswerIsNoted)
{
    // Zeroed first, so any time the receiver notes makes it non-zero.
    context.lastHeard = 0;
    RendezvousPacket ack{};
    ack[0] = RENDEZVOUS_KEEPALIVE_ACK;
    receive(ack);
    EXPECT_NE(context.lastHeard, 0);
}

} // namespace
