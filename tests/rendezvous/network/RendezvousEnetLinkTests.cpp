// The ENet link on a punched socket against a stock ENet host on another address.
#include "Attempt.h"
#include "NetworkNamespace.h"
#include "RendezvousServer.h"
#include "TestAddresses.h"

#include "net/rendezvous/RendezvousEnetLink.h"

#include <gtest/gtest.h>

#include <enet/enet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An IPv4 endpoint from dotted text, with the address and port stored in network order as sockets
// expect.
sockaddr_storage socketAddress(const char* ipv4Text, std::uint16_t port)
{
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4(ipv4Text));
    address.sin_port = htons(port);
    return storage;
}

// The other end: a stock ENet host bound to its own address, serviced by the test.
class StockHost {
public:
    // Port 0 lets the system choose, and the bound port is read back from the socket. The host
    // takes one peer and one channel, with no bandwidth limits.
    explicit StockHost(const char* ipv4Text)
    {
        enet_initialize();
        ENetAddress address{};
        address.host = htonl(ipv4(ipv4Text));
        address.port = 0;
        host = enet_host_create(&address, 1, 1, 0, 0);
        enet_socket_get_address(host->socket, &address);
        port = address.port;
    }
    ~StockHost()
    {
        // Kept packets are owned here until the host goes.
        for (ENetPacket* packet : received)
            enet_packet_destroy(packet);
        enet_host_destroy(host);
    }

    // Services the host until an event of `type` or the limit; the packets received meanwhile
    // are kept.
    bool serviceUntil(ENetEventType type, std::chrono::milliseconds limit = 5s)
    {
        // Services in 20 ms slices until the deadline. ENet reports no event of type NONE, so
        // serviceUntil(ENET_EVENT_TYPE_NONE, limit) just keeps the host serviced for the whole
        // limit; the tests use that to let ENet send, resend and acknowledge.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        ENetEvent event;
        while (std::chrono::steady_clock::now() < deadline) {
            if (enet_host_service(host, &event, 20) <= 0)
                continue;
            // The peer from the connect is kept, so send() and a disconnect have one to use.
            if (event.type == ENET_EVENT_TYPE_CONNECT)
                peer = event.peer;
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
                received.push_back(event.packet);
            if (event.type == type)
                return true;
        }
        return false;
    }
    void connectTo(const sockaddr_storage& to)
    {
        const auto& address = reinterpret_cast<const sockaddr_in&>(to);
        // ENet takes the address in network order, as stored, but the port in host order.
        ENetAddress target{address.sin_addr.s_addr, ntohs(address.sin_port)};
        peer = enet_host_connect(host, &target, 1, 0);
    }
    void send(const std::string& bytes)
    {
        // Sent reliably on channel 0, and flushed at once rather than at the next service.
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    // One datagram outside ENet's protocol, from the host's own endpoint.
    void sendRaw(const std::string& bytes, const sockaddr_storage& to)
    {
        const auto& address = reinterpret_cast<const sockaddr_in&>(to);
        const ENetAddress target{address.sin_addr.s_addr, ntohs(address.sin_port)};
        // ENetBuffer holds a non-const pointer; the bytes are only read.
        ENetBuffer buffer{const_cast<char*>(bytes.data()), bytes.size()};
        enet_socket_send(host->socket, &target, &buffer, 1);
    }

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::uint16_t port = 0;
    std::vector<ENetPacket*> received;
};

// A punched path as the rendezvous hands it on: a UDP socket on 10.9.0.1 and the peer's
// endpoint.
RendezvousConnection punchedPath(const sockaddr_storage& peer, bool waits)
{
    RendezvousConnection connection;
    connection.socket = RendezvousSocket(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_storage local = socketAddress("10.9.0.1", 0);
    bind(connection.socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in));
    socklen_t length = sizeof connection.localAddress;
    getsockname(connection.socket.get(), reinterpret_cast<sockaddr*>(&connection.localAddress), &length);
    connection.peerAddress = peer;
    connection.serverModeResult = waits;
    return connection;
}

// The returned string always has `length` bytes; whether they hold data depends on `result` from
// recv().
std::string read(RendezvousEnetLink& link, std::size_t length, std::int32_t& result)
{
    std::string bytes(length, '\0');
    result = link.recv(bytes.data(), length);
    return bytes;
}

class RendezvousEnetLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Addresses for the link, the stock host and the stranger, added in the test's own
        // namespace.
        for (const char* address : {"10.9.0.1", "10.9.0.2", "10.9.0.4"})
            ASSERT_TRUE(addLoopbackAddress(address));
    }

    // A link on 10.9.0.1 that waited for the stock host on 10.9.0.2 and is connected to it.
    std::unique_ptr<RendezvousEnetLink>
    connectedLink(StockHost& stock, sockaddr_storage& linkAddress,
                  std::size_t receivedBound = RendezvousEnetLink::receivedBytesBound)
    {
        RendezvousConnection path = punchedPath(socketAddress("10.9.0.2", stock.port), true);
        linkAddress = path.localAddress;
        auto link = std::make_unique<RendezvousEnetLink>(path, receivedBound);
        // connect() blocks, and the waiting side finishes only after the stock host acknowledges.
        // So connect() runs apart while the test keeps servicing the stock host.
        auto connected = std::async(std::launch::async, [&] { return link->connect(); });
        stock.connectTo(linkAddress);
        EXPECT_TRUE(stock.serviceUntil(ENET_EVENT_TYPE_CONNECT));
        while (connected.wait_for(0ms) != std::future_status::ready)
            stock.serviceUntil(ENET_EVENT_TYPE_NONE, 20ms);
        EXPECT_EQ(connected.get(), RendezvousLinkConnect::connected);
        return link;
    }
};

// Nothing but the peer's own traffic counts: a stranger's datagram, or one too large for
// ENet's buffer even from the peer's endpoint, is dropped, and the peer's next message
// still arrives.
TEST_F(RendezvousEnetLinkTest, StrayDatagramsLeaveTheLinkStanding)
{
    StockHost stock("10.9.0.2");
    sockaddr_storage linkAddress{};
    const std::unique_ptr<RendezvousEnetLink> link = connectedLink(stock, linkAddress);
    StockHost stranger("10.9.0.4");

    struct Case {
        const char* name;
        bool fromPeer;
        std::size_t size;
    };
    const Case cases[] = {
        {"100 bytes from another address", false, 100},
        {"5000 bytes from another address", false, 5000},
        {"100 bytes from the peer's endpoint", true, 100},
        {"5000 bytes from the peer's endpoint", true, 5000},
        {"60000 bytes from the peer's endpoint", true, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three datagrams of the case's size, from the peer's socket or from the stranger's.
        for (int i = 0; i < 3; ++i)
            (c.fromPeer ? stock : stranger).sendRaw(std::string(c.size, '\xEE'), linkAddress);
        const std::string message = std::string("after ") + c.name;
        stock.send(message);
        std::int32_t result = 0;
        // recv() blocks until the message comes, and it comes only while the stock host is
        // serviced, so the read runs apart.
        auto received = std::async(std::launch::async, [&] { return read(*link, message.size(), result); });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (received.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            stock.serviceUntil(ENET_EVENT_TYPE_NONE, 20ms);
        if (received.wait_for(0ms) != std::future_status::ready)
            link->close(); // ends the read: the message did not come
        EXPECT_EQ(received.get(), message);
        EXPECT_EQ(result, static_cast<std::int32_t>(message.size()));
    }
}

// Received data waits for the reader only up to the link's bound: beyond it the link takes
// no more packets, and it takes the rest once the reader reads.
TEST_F(RendezvousEnetLinkTest, AReaderThatFallsBehindStopsTheLinkTakingPacketsUntilItReads)
{
    // 24 packets of 8 KiB are 192 KiB, three times the 64 KiB bound, so the link must stop taking
    // packets partway.
    constexpr std::size_t bound = 64 * 1024;
    constexpr std::size_t packetSize = 8 * 1024;
    constexpr int packets = 24;
    StockHost stock("10.9.0.2");
    sockaddr_storage linkAddress{};
    const std::unique_ptr<RendezvousEnetLink> link = connectedLink(stock, linkAddress, bound);
    for (int i = 0; i < packets; ++i)
        stock.send(std::string(packetSize, static_cast<char>('a' + i)));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Services until the bound is reached, for up to 10 s.
    while (link->receivedWaiting() < bound && std::chrono::steady_clock::now() < deadline)
        stock.serviceUntil(ENET_EVENT_TYPE_NONE, 20ms);
    ASSERT_GE(link->receivedWaiting(), bound);
    stock.serviceUntil(ENET_EVENT_TYPE_NONE, 300ms);
    // More servicing must not push the waiting data past the bound by a whole packet: from 64 KiB,
    // it stays under 72 KiB.
    EXPECT_LT(link->receivedWaiting(), bound + packetSize) << "the link took packets beyond its bound";

    std::atomic<bool> reading{true};
    // The stock host keeps being serviced while the reads free room, so the rest of its reliable
    // packets can be sent and acknowledged.
    auto servicing = std::async(std::launch::async, [&] {
        while (reading)
            stock.serviceUntil(ENET_EVENT_TYPE_NONE, 20ms);
    });
    // Each read takes exactly one packet, in the order sent: 'a' for the first through 'x' for the
    // 24th.
    for (int i = 0; i < packets; ++i) {
        std::int32_t result = 0;
        const std::string packet = read(*link, packetSize, result);
        ASSERT_EQ(result, static_cast<std::int32_t>(packetSize)) << "packet " << i;
        EXPECT_EQ(packet, std::string(packetSize, static_cast<char>('a' + i)));
    }
    reading = false;
    servicing.get();
}

TEST_F(RendezvousEnetLinkTest, TheWaitingSideTakesThePeersConnectionAndReadsByThePacket)
{
    StockHost stock("10.9.0.2");
    RendezvousConnection path = punchedPath(socketAddress("10.9.0.2", stock.port), true);
    const sockaddr_storage linkAddress = path.localAddress;
    RendezvousEnetLink link(path);
    auto connected = std::async(std::launch::async, [&] { return link.connect(); });
    stock.connectTo(linkAddress);
    ASSERT_TRUE(stock.serviceUntil(ENET_EVENT_TYPE_CONNECT));
    // The waiting side is connected once the stock side has acknowledged.
    while (connected.wait_for(0ms) != std::future_status::ready)
        stock.serviceUntil(ENET_EVENT_TYPE_NONE, 20ms);
    ASSERT_EQ(connected.get(), RendezvousLinkConnect::connected);

    const std::string header = "HEADER!!";
    const std::string body(25, 'b');
    // Five packets of 8, 25, 33, 8 and 5 bytes.
    for (const std::string& packet : {header, body, header + body, std::string("12345678"), std::string("after")})
        stock.send(packet);
    // Gives ENet time to deliver all five before the reads.
    stock.serviceUntil(ENET_EVENT_TYPE_NONE, 300ms);

    std::int32_t result = 0;
    // A frame sent as header and body: two reads of those sizes.
    EXPECT_EQ(read(link, 8, result), header);
    EXPECT_EQ(result, 8);
    EXPECT_EQ(read(link, 25, result), body);
    EXPECT_EQ(result, 25);
    // One packet read in a first part and then exactly the rest.
    EXPECT_EQ(read(link, 8, result), header);
    EXPECT_EQ(read(link, 25, result), body);
    EXPECT_EQ(result, 25);
    // A read larger than the packet fails and drops it.
    read(link, 10, result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read(link, 5, result), "after");

    // A send arrives as one packet.
    ASSERT_EQ(link.send((header + body).data(), 33), 33);
    ASSERT_TRUE(stock.serviceUntil(ENET_EVENT_TYPE_RECEIVE));
    ASSERT_EQ(stock.received.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stock.received[0]->data), stock.received[0]->dataLength),
              header + body);

    // The peer's disconnect ends this and every later read with 0.
    enet_peer_disconnect(stock.peer, 0);
    stock.serviceUntil(ENET_EVENT_TYPE_DISCONNECT);
    read(link, 8, result);
    EXPECT_EQ(result, 0);
    read(link, 8, result);
    EXPECT_EQ(result, 0);
}

TEST_F(RendezvousEnetLinkTest, TheConnectingSideReachesThePeerAndCloseWakesABlockedRead)
{
    StockHost stock("10.9.0.2");
    RendezvousConnection path = punchedPath(socketAddress("10.9.0.2", stock.port), false);
    RendezvousEnetLink link(path);
    auto connected = std::async(std::launch::async, [&] { return link.connect(); });
    // The connecting side reaches the stock host, which needs only its own servicing to accept.
    ASSERT_TRUE(stock.serviceUntil(ENET_EVENT_TYPE_CONNECT));
    ASSERT_EQ(connected.get(), RendezvousLinkConnect::connected);

    auto blocked = std::async(std::launch::async, [&] {
        char byte;
        return link.recv(&byte, 1);
    });
    // Nothing was sent, so the read is still blocked after 300 ms.
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
    link.close();
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(link.send("x", 1), 0) << "a send after close";
}

TEST_F(RendezvousEnetLinkTest, WithNobodyAtThePeersEndpointEitherRoleTimesOut)
{
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "waiting" : "connecting");
        RendezvousConnection path = punchedPath(socketAddress("10.9.0.2", 40404), waits);
        RendezvousEnetLink link(path);
        EXPECT_EQ(link.connect(1000), RendezvousLinkConnect::timedOut);
        // A link that never connected sends nothing.
        EXPECT_EQ(link.send("x", 1), 0);
    }
}

TEST_F(RendezvousEnetLinkTest, TheWaitingSideRefusesAConnectionFromAnotherAddress)
{
    StockHost stranger("10.9.0.4");
    RendezvousConnection path = punchedPath(socketAddress("10.9.0.2", 40404), true);
    const sockaddr_storage linkAddress = path.localAddress;
    RendezvousEnetLink link(path);
    auto connected = std::async(std::launch::async, [&] { return link.connect(1500); });
    stranger.connectTo(linkAddress);
    EXPECT_FALSE(stranger.serviceUntil(ENET_EVENT_TYPE_CONNECT, 1500ms));
    EXPECT_EQ(connected.get(), RendezvousLinkConnect::timedOut);
}

// Both ends of a path that two attempts punched, each link in the role its attempt decided.
TEST_F(RendezvousEnetLinkTest, LinksOnBothEndsOfAPunchedPathConnectInTheirRoles)
{
    // The rendezvous server gets its own address, and both attempts reach it there.
    ASSERT_TRUE(addLoopbackAddress("10.9.0.3"));
    rendezvous_tool::ServerOptions options;
    options.address = "10.9.0.3";
    rendezvous_tool::RendezvousServer server(options);
    ASSERT_EQ(server.start(), "");
    Attempt client(kClientId, kClientPin, kServerId, kServerPin, "10.9.0.3", server.port());
    Attempt peer(kServerId, kServerPin, kClientId, kClientPin, "10.9.0.3", server.port());
    // The peer runs in mode 1, and the client is run only after the peer's started callback has
    // run.
    peer.context().mode = 1;
    peer.run();
    ASSERT_TRUE(peer.waitFor([&] { return peer.started > 0; }));
    client.run();
    ASSERT_TRUE(client.waitFor([&] { return client.connection.has_value(); }));
    ASSERT_TRUE(peer.waitFor([&] { return peer.connection.has_value(); }));
    // Both connections are recorded by now, so the attempts end before the links use those
    // connections.
    client.stop();
    peer.stop();

    RendezvousEnetLink clientLink(*client.connection);
    RendezvousEnetLink peerLink(*peer.connection);
    // Each connect() needs the other side to take part, so one runs apart while the other runs
    // here.
    auto clientConnected = std::async(std::launch::async, [&] { return clientLink.connect(); });
    EXPECT_EQ(peerLink.connect(), RendezvousLinkConnect::connected);
    EXPECT_EQ(clientConnected.get(), RendezvousLinkConnect::connected);

    // Data sent from the client end arrives whole at the peer end.
    ASSERT_EQ(clientLink.send("hello", 5), 5);
    std::int32_t result = 0;
    EXPECT_EQ(read(peerLink, 5, result), "hello");
    EXPECT_EQ(result, 5);
}

} // namespace
