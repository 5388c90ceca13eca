// The rendezvous transport over real UDP sockets on loopback: the client's end is the
// transport on one socket, the server's end an ENet link on another, as if the rendezvous
// had punched the path between them.
#include <gtest/gtest.h>
#include <lz4.h>
#include <netinet/in.h>

#include <chrono>
#include <future>

#include "app/Base58.h"
#include "net/FrameTestHelpers.h"
#include "net/NetTestSupport.h"
#include "net/TuvoriTransport.h"
#include "net/WireFields.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

const RendezvousId kPeerId = {0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A UDP socket bound to a port of the system's choice on 127.0.0.1.
RendezvousSocket boundSocket(sockaddr_storage& address)
{
    RendezvousSocket socket(::socket(AF_INET, SOCK_DGRAM, 0));
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
    ipv4 = {};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket.get(), reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4);
    socklen_t length = sizeof address;
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return socket;
}

std::uint16_t portOf(const sockaddr_storage& address)
{
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::vector<std::uint8_t> frameHeader(std::uint32_t compressedSize, std::uint32_t uncompressedSize)
{
    std::vector<std::uint8_t> header(8);
    WireWriter fields(header.data(), header.size());
    fields.u32le(0, compressedSize);
    fields.u32le(4, uncompressedSize);
    return header;
}

class TuvoriTransportTest : public testing::Test {
protected:
    // The two ends of a punched path; `clientWaits` is the role the rendezvous gave the
    // client's end.
    void makePath(bool clientWaits)
    {
        RendezvousConnection client;
        RendezvousConnection server;
        client.socket = boundSocket(client.localAddress);
        server.socket = boundSocket(server.localAddress);
        client.peerAddress = server.localAddress;
        server.peerAddress = client.localAddress;
        client.peerId = kPeerId;
        client.serverModeResult = clientWaits;
        server.serverModeResult = !clientWaits;
        const std::uint16_t serverPort = portOf(server.localAddress);
        transport = std::make_unique<TuvoriTransport>(&app, "127.0.0.1", serverPort, false, std::move(client));
        link.id = 7;
        link.state = 1;
        transport->setConnection(&link);
        serverEnd = std::make_unique<RendezvousEnetLink>(server);
    }

    void connectBoth(bool clientWaits)
    {
        makePath(clientWaits);
        auto serverConnected = std::async(std::launch::async, [&] { return serverEnd->connect(); });
        ASSERT_EQ(transport->connect(), "");
        ASSERT_EQ(serverConnected.get(), RendezvousLinkConnect::connected);
    }

    // One packet from the server's end.
    void serverSends(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(serverEnd->send(bytes.data(), bytes.size()), std::int32_t(bytes.size()));
    }

    // The next packet at the server's end, which must hold exactly `length` bytes.
    std::vector<std::uint8_t> serverReads(std::size_t length)
    {
        std::vector<std::uint8_t> bytes(length);
        EXPECT_EQ(serverEnd->recv(bytes.data(), length), std::int32_t(length));
        return bytes;
    }

    MapApplication app;
    ConnectionLink link;
    std::unique_ptr<TuvoriTransport> transport;
    std::unique_ptr<RendezvousEnetLink> serverEnd;
};

TEST_F(TuvoriTransportTest, WithNobodyAtThePeersEndEitherRoleTimesOutWithItsText)
{
    const wxString peer = wxString::FromUTF8(base58Encode(kPeerId));
    struct Case {
        bool clientWaits;
        wxString text;
    };
    for (const Case& each : {Case{true, "(Client Mode) Connection to Tuvori peer " + peer + " timed out"},
                             Case{false, "(Server Mode) Connection to Tuvori peer " + peer + " timed out"}}) {
        SCOPED_TRACE(each.text);
        makePath(each.clientWaits);
        serverEnd.reset(); // its socket stays silent
        EXPECT_EQ(transport->connect(), each.text);
        EXPECT_EQ(transport->send("x", 1, false), 0) << "a send without a connection";
    }
}

TEST_F(TuvoriTransportTest, TheTransportNamesItsPeer)
{
    makePath(false);
    EXPECT_EQ(transport->getTypeName(), "TuvoriTransport");
    EXPECT_TRUE(transport->needsConnect());
    EXPECT_TRUE(std::equal(kPeerId.begin(), kPeerId.end(), transport->getTransportId().begin()));
    EXPECT_EQ(transport->getPeerAddress(), "127.0.0.1");
    sockaddr_in tooSmall{};
    socklen_t length = sizeof tooSmall;
    EXPECT_EQ(transport->getPeerName(reinterpret_cast<sockaddr*>(&tooSmall), &length), -1);
}

TEST_F(TuvoriTransportTest, FramesTravelBothWaysAsOnePacketPerPieceInEitherRole)
{
    for (const bool clientWaits : {true, false}) {
        SCOPED_TRACE(clientWaits ? "waiting" : "connecting");
        CapturedLog log;
        connectBoth(clientWaits);
        EXPECT_TRUE(log.containsPart("is neither encrypted nor authenticated"));

        // Sent: the frame header and the body, one packet each, plain and compressed.
        Message small = messageWith({1, 2, 3});
        const auto smallBytes = bytesOf(small);
        ASSERT_TRUE(transport->sendMsg(small, false));
        EXPECT_EQ(serverReads(8), frameHeader(0, 36));
        EXPECT_EQ(serverReads(36), smallBytes);

        Message large = messageWith(compressiblePayload(4000));
        const auto largeBytes = bytesOf(large);
        ASSERT_TRUE(transport->sendMsg(large, false));
        auto header = serverReads(8);
        const std::uint32_t compressedSize = WireReader(header.data(), 8).u32le(0);
        ASSERT_GT(compressedSize, 0u);
        auto block = serverReads(compressedSize);
        std::vector<std::uint8_t> decoded(largeBytes.size());
        ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(decoded.data()), int(block.size()),
                                      int(decoded.size())),
                  int(decoded.size()));
        EXPECT_EQ(decoded, largeBytes);

        // Received: header and body as two packets, and as one packet read in two parts.
        const auto message = bytesOf(messageWith({9, 8, 7, 6}));
        serverSends(frameHeader(0, 37));
        serverSends(message);
        auto received = transport->readMsg();
        ASSERT_TRUE(received);
        EXPECT_EQ(bytesOf(*received), message);

        auto joined = frameHeader(0, 37);
        joined.insert(joined.end(), message.begin(), message.end());
        serverSends(joined);
        received = transport->readMsg();
        ASSERT_TRUE(received);
        EXPECT_EQ(bytesOf(*received), message);

        // A frame whose body would be larger than the packet that carries it is no message.
        serverSends(frameHeader(0, 40));
        serverSends(message);
        EXPECT_FALSE(transport->readMsg());
        EXPECT_TRUE(log.containsPart("Connection 7 receiving msg data didnt complete due to error 90"));

        transport.reset();
        serverEnd.reset();
    }
}

TEST_F(TuvoriTransportTest, CloseOrThePeerGoingWakesABlockedReadWithTheEndOfTheStream)
{
    for (const bool peerGoes : {true, false}) {
        SCOPED_TRACE(peerGoes ? "the peer goes" : "closed here");
        CapturedLog log;
        connectBoth(false);
        auto blocked = std::async(std::launch::async, [&] { return transport->readMsg(); });
        ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
        if (peerGoes)
            serverEnd->close();
        else
            transport->close();
        EXPECT_FALSE(blocked.get());
        EXPECT_TRUE(log.contains("Connection 7 remotely disconnected gracefully (rx)"));
        if (!peerGoes) {
            EXPECT_EQ(transport->send("x", 1, false), 0) << "a send after close";
            Message message = messageWith({1});
            EXPECT_FALSE(transport->sendMsg(message, false));
        }
        transport.reset();
        serverEnd.reset();
    }
}

} // namespace
