/*
 * Drives a FakeServer over loopback TCP with a TestClient and checks both sides: what the client
 * reads and what the server's per-connection record and parsed login hold. Tests cover the hello's
 * byte layout and its length, padding, hold and burst options, pings and time requests, frame
 * compression and splitting, raw bytes and mid-frame closes, and connection limits, IPv6 and stop.
 * Most tests follow one order: connect pairs a client with the server's connection by index, the
 * client sends a message, and the test then waits on the connection's log or login, or reads the
 * client's next frame.
 */
#include "TestClient.h"

#include "fakeserver/FakeServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

using namespace std::chrono_literals;
using fakeserver::FakeServer;
using fakeserver::FakeServerOptions;
using testclient::Bytes;
using testclient::TestClient;

namespace {

// An upper bound for each wait; a passing test returns as soon as the awaited event is there.
constexpr auto kWait = 5s;

struct Connected {
    std::unique_ptr<TestClient> client;
    std::shared_ptr<fakeserver::ServerConnection> connection;
};

// The client connects first so the server has a connection to wait for; index picks the connection
// in accept order, from 0, and connection is null when none came.
Connected connect(FakeServer& server, std::size_t index = 0)
{
    auto client = std::make_unique<TestClient>("127.0.0.1", server.tcpPort());
    auto connection = server.waitForConnection(kWait, index);
    EXPECT_TRUE(connection);
    return {std::move(client), std::move(connection)};
}

// The message of the next frame; fails the test when none comes.
Bytes nextMessage(TestClient& client)
{
    const auto frame = client.readFrame();
    EXPECT_TRUE(frame);
    return frame ? frame->message() : Bytes{};
}

// Reads a NUL-padded text field: up to the first zero, or all size bytes when there is none; the
// field must lie within bytes.
std::string text(const Bytes& bytes, std::size_t offset, std::size_t size)
{
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(size), 0));
}

TEST(FakeServerLogin, ParsesTheLoginAndAnswersWithTheFullHello)
{
    FakeServerOptions options;
    auto& hello = options.behaviour.hello;
    hello.name = "Bench Server";
    hello.serial = "SN-123";
    hello.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    hello.version = {4, 5, 6};
    hello.remoteAdmin = 1;
    hello.hostName = "bench.local";
    hello.interfaceName = "eth7";
    hello.rendezvousAvailable = true;
    hello.rendezvousEnabled = true;
    hello.rendezvousId = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    hello.rendezvousPin = {9, 8, 7, 6};
    hello.rendezvousAuthorized = 3;
    hello.uaspSupported = true;
    FakeServer server(options);
    auto [client, connection] = connect(server);

    // Message type 0 is the login; its version and fixed byte checked below come from
    // loginPayload.
    ASSERT_TRUE(client->sendMessage(0, testclient::loginPayload("bob (bob)", "lab")));
    const auto login = connection->waitForLogin(kWait);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->clientName, "bob (bob)");
    EXPECT_EQ(login->hostName, "lab");
    EXPECT_EQ(login->version, (std::array<std::uint8_t, 3>{6, 0, 2}));
    EXPECT_EQ(login->fixedByte, 6);

    const Bytes message = nextMessage(*client);
    // A message is a 33-byte header and its payload; the full hello payload is 724 bytes.
    ASSERT_EQ(message.size(), 33u + 724u);
    EXPECT_EQ(message[0], 1);
    EXPECT_EQ(testclient::u32(message, 29), 724u);
    // Byte 0 of the header is the type, bytes 1 to 28 are zero and bytes 29 to 32 hold the payload
    // length.
    EXPECT_TRUE(std::all_of(message.begin() + 1, message.begin() + 29, [](auto b) { return b == 0; }));
    const Bytes payload(message.begin() + 33, message.end());
    // Payload byte 0 is the protocol version, 8 unless the options set it; the texts follow in
    // fixed fields at 1, 129, 188 and 444.
    EXPECT_EQ(payload[0], 8);
    EXPECT_EQ(text(payload, 1, 128), "Bench Server");
    EXPECT_EQ(text(payload, 129, 37), "SN-123");
    EXPECT_EQ(Bytes(payload.begin() + 168, payload.begin() + 184), Bytes(hello.uuid.begin(), hello.uuid.end()));
    EXPECT_EQ(Bytes(payload.begin() + 184, payload.begin() + 187), (Bytes{4, 5, 6}));
    EXPECT_EQ(payload[187], 1);
    EXPECT_EQ(text(payload, 188, 256), "bench.local");
    EXPECT_EQ(text(payload, 444, 256), "eth7");
    // Bytes 700 to 723 hold the rendezvous fields and, last, the UASP flag.
    EXPECT_EQ(payload[700], 1);
    EXPECT_EQ(payload[701], 1);
    EXPECT_EQ(Bytes(payload.begin() + 702, payload.begin() + 718),
              Bytes(hello.rendezvousId.begin(), hello.rendezvousId.end()));
    EXPECT_EQ(Bytes(payload.begin() + 718, payload.begin() + 722), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(payload[722], 3);
    EXPECT_EQ(payload[723], 1);
}

struct BadLoginCase {
    const char* name;
    Bytes payload;
};

class FakeServerBadLogin : public testing::TestWithParam<BadLoginCase> {};

TEST_P(FakeServerBadLogin, IsRecordedButNotAnswered)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    ASSERT_TRUE(client->sendMessage(0, GetParam().payload));
    // Type 0 in the log shows the server read the bad login before the check that it parsed none.
    ASSERT_TRUE(connection->log().waitFor(0, kWait));
    EXPECT_FALSE(connection->waitForLogin(0ms));
    // A ping sent after the login is answered first: no hello is on its way.
    ASSERT_TRUE(client->sendMessage(10));
    EXPECT_EQ(nextMessage(*client)[0], 11);
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeServerBadLogin,
                         testing::Values(BadLoginCase{"TooShort", Bytes(131, 0)},
                                         BadLoginCase{"TooLong", Bytes(133, 0)},
                                         BadLoginCase{"ClientNameWithoutNul", testclient::loginPayload(std::string(64, 'x'), "lab")}),
                         [](const auto& info) { return std::string(info.param.name); });

class FakeServerHelloLength : public testing::TestWithParam<std::uint32_t> {};

// A cut hello carries exactly the first bytes of the full hello.
TEST_P(FakeServerHelloLength, SendsTheFullHelloCutToTheChosenLength)
{
    FakeServerOptions options;
    options.behaviour.hello.hostName = "h";
    options.behaviour.hello.uaspSupported = true;
    options.behaviour.hello.rendezvousAuthorized = 5;
    FakeServer fullServer(options);
    options.behaviour.hello.payloadLength = GetParam();
    FakeServer cutServer(options);

    auto full = connect(fullServer);
    auto cut = connect(cutServer);
    for (auto* client : {full.client.get(), cut.client.get()})
        ASSERT_TRUE(client->sendMessage(0, testclient::loginPayload("c", "h")));
    const Bytes fullHello = nextMessage(*full.client);
    const Bytes cutHello = nextMessage(*cut.client);

    ASSERT_EQ(cutHello.size(), 33 + GetParam());
    EXPECT_EQ(testclient::u32(cutHello, 29), GetParam());
    EXPECT_TRUE(std::equal(cutHello.begin() + 33, cutHello.end(), fullHello.begin() + 33));
}

// Lengths at field edges: 187 and 188 around the host name, 443 and 444 around the interface name,
// and 723 and 724 at the end.
INSTANTIATE_TEST_SUITE_P(Lengths, FakeServerHelloLength, testing::Values(0u, 1u, 187u, 188u, 443u, 444u, 723u, 724u));

TEST(FakeServerHello, PadsWithZerosBeyondTheFullLengthAndCutsOverlongTexts)
{
    FakeServerOptions options;
    // 800 exceeds the 724 full bytes, so bytes 724 to 799 must be zero; the 40-character serial is
    // cut to its 37-byte field.
    options.behaviour.hello.payloadLength = 800;
    options.behaviour.hello.serial = std::string(40, 's');
    options.behaviour.hello.protocolVersion = 9;
    FakeServer server(options);
    auto [client, connection] = connect(server);
    ASSERT_TRUE(client->sendMessage(0, testclient::loginPayload("c", "h")));
    const Bytes hello = nextMessage(*client);
    ASSERT_EQ(hello.size(), 33u + 800u);
    EXPECT_EQ(hello[33], 9);
    EXPECT_EQ(std::string(hello.begin() + 33 + 129, hello.begin() + 33 + 166), std::string(37, 's'));
    // Byte 166 lies between the serial field and the UUID at 168.
    EXPECT_EQ(hello[33 + 166], 0);
    EXPECT_TRUE(std::all_of(hello.begin() + 33 + 724, hello.end(), [](auto b) { return b == 0; }));
}

TEST(FakeServerHello, NotSentWhenTheTestSendsItsOwn)
{
    FakeServerOptions options;
    options.behaviour.helloOnLogin = false;
    FakeServer server(options);
    auto [client, connection] = connect(server);
    ASSERT_TRUE(client->sendMessage(0, testclient::loginPayload("c", "h")));
    ASSERT_TRUE(connection->waitForLogin(kWait));
    fakeserver::HelloFields hello;
    hello.payloadLength = 188;
    // The test builds and sends its own 188-byte hello, since the server sends none.
    connection->send(fakeserver::buildHello(hello));
    EXPECT_EQ(nextMessage(*client).size(), 33u + 188u);
}

// A held hello goes out, with the burst behind it, only once released; later logins are
// answered at once.
TEST(FakeServerHello, HeldUntilReleasedThenFollowedByItsBurst)
{
    FakeServerOptions options;
    options.behaviour.holdHello = true;
    // After the hello, two messages of type 45 with 100000-byte payloads follow, each filled with
    // 'A'.
    options.behaviour.afterHello = {{45, 100000, 2}};
    FakeServer server(options);
    auto [held, heldConnection] = connect(server);
    ASSERT_TRUE(held->sendMessage(0, testclient::loginPayload("c", "h")));
    ASSERT_TRUE(heldConnection->waitForLogin(kWait));
    // 300 ms without a frame shows the hello is held.
    EXPECT_FALSE(held->readFrame(300ms));

    server.releaseHeldHellos();
    // Connects after the release, so this login is answered at once.
    auto [later, laterConnection] = connect(server, 1);
    ASSERT_TRUE(later->sendMessage(0, testclient::loginPayload("c", "h")));
    for (TestClient* client : {held.get(), later.get()}) {
        EXPECT_EQ(nextMessage(*client)[0], 1);
        for (int i = 0; i < 2; ++i) {
            const auto frame = client->readFrame();
            ASSERT_TRUE(frame);
            EXPECT_LT(frame->compressedSize, 1000u); // one letter compresses well
            const Bytes notice = frame->message();
            ASSERT_EQ(notice.size(), 33u + 100000u);
            EXPECT_EQ(notice[0], 45);
            EXPECT_TRUE(std::all_of(notice.begin() + 33, notice.end(), [](auto b) { return b == 'A'; }));
        }
    }
}

TEST(FakeServerPing, AnswersEveryPingUntilToldToStaySilent)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->sendMessage(10));
        const Bytes ack = nextMessage(*client);
        EXPECT_EQ(ack, testclient::message(11));
    }
    fakeserver::ConnectionBehaviour silent;
    silent.answerPings = false;
    // The new behaviour reaches the connection already open.
    server.setBehaviour(silent);
    ASSERT_TRUE(client->sendMessage(10));
    // Waits until the fourth ping is in the record, so the silence below is not just a slow
    // answer.
    ASSERT_TRUE(connection->log().waitFor(10, kWait, 3));
    EXPECT_FALSE(client->readFrame(300ms));
    EXPECT_EQ(connection->log().count(10), 4u);
}

TEST(FakeServerTime, RecordsTheAnswerToATimeRequest)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    // The client receives the server's time request as type 12.
    connection->send(fakeserver::makeMessage(fakeserver::kTimeRequest));
    EXPECT_EQ(nextMessage(*client), testclient::message(12));

    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // Type 15 carries the time as four bytes, lowest first.
    ASSERT_TRUE(client->sendMessage(15, Bytes{static_cast<std::uint8_t>(now), static_cast<std::uint8_t>(now >> 8),
                                              static_cast<std::uint8_t>(now >> 16),
                                              static_cast<std::uint8_t>(now >> 24)}));
    const auto answer = connection->log().waitFor(fakeserver::kTimeAnswer, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(fakeserver::parseTimeAnswer(*answer), now);
    // A five-byte time answer does not parse.
    EXPECT_FALSE(fakeserver::parseTimeAnswer(fakeserver::makeMessage(fakeserver::kTimeAnswer, Bytes(5, 0))));
}

TEST(FakeServerFrames, CompressesAboveTheChosenLimitBothWays)
{
    FakeServerOptions options;
    options.compressionLimit = 100;
    FakeServer server(options);
    auto [client, connection] = connect(server);

    const Bytes payload(1000, 'z');
    connection->send(fakeserver::makeMessage(0x30, payload));
    // 33 + 1000 = 1033 bytes is above the limit of 100 and goes compressed; 33 + 67 = 100 is not
    // above it and goes plain.
    connection->send(fakeserver::makeMessage(0x31, Bytes(67, 'z')));
    const auto compressed = client->readFrame();
    ASSERT_TRUE(compressed);
    EXPECT_NE(compressed->compressedSize, 0u);
    EXPECT_EQ(compressed->uncompressedSize, 1033u);
    EXPECT_EQ(compressed->message(), testclient::message(0x30, payload));
    const auto plain = client->readFrame();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->compressedSize, 0u);
    EXPECT_EQ(plain->uncompressedSize, 100u);

    // The client's own compressed frame is recorded decompressed.
    ASSERT_TRUE(client->send(fakeserver::encodeFrame(fakeserver::makeMessage(0x40, payload), 0)));
    const auto received = connection->log().waitFor(0x40, kWait);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, testclient::message(0x40, payload));
}

TEST(FakeServerFrames, RecordsEveryMessageInOrderWithItsWholeBytes)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    Bytes debugLevel = testclient::message(46, Bytes(33, 0));
    debugLevel[5] = 0x77;  // a request context byte
    Bytes stream = testclient::plainFrame(testclient::message(0, testclient::loginPayload("a", "b")));
    // The three frames go out in one send, so the server must split them itself.
    for (const Bytes& frame : {testclient::plainFrame(debugLevel), testclient::plainFrame(testclient::message(99))})
        stream.insert(stream.end(), frame.begin(), frame.end());
    ASSERT_TRUE(client->send(stream));
    ASSERT_TRUE(connection->log().waitFor(99, kWait));
    const auto messages = connection->log().messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type(), 0);
    EXPECT_EQ(messages[1].bytes, debugLevel);
    EXPECT_EQ(messages[2].bytes, testclient::message(99));
}

TEST(FakeServerFrames, EndsTheConnectionOnACorruptFrame)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    ASSERT_TRUE(client->send(Bytes{0, 0, 0, 0, 0x01, 0x00, 0x20, 0x03}));
    // The server ends the connection and records nothing from the bad frame.
    EXPECT_TRUE(connection->waitUntilClosed(kWait));
    EXPECT_TRUE(connection->log().messages().empty());
}

TEST(FakeServerRaw, SendsRawBytesAndClosesMidFrame)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    const Bytes frame = testclient::plainFrame(testclient::message(11));
    const Bytes garbage{0xde, 0xad, 0xbe, 0xef};
    // sendRaw writes bytes with no framing, here a garbage prefix and then only 20 bytes of a
    // frame.
    connection->sendRaw(garbage);
    connection->sendRaw(Bytes(frame.begin(), frame.begin() + 20));
    connection->close();
    // Sent after close, so it never reaches the client.
    connection->send(fakeserver::makeMessage(fakeserver::kPingAck));
    Bytes expected = garbage;
    expected.insert(expected.end(), frame.begin(), frame.begin() + 20);
    EXPECT_EQ(client->readUntilClosed(), expected);
    EXPECT_TRUE(connection->waitUntilClosed(kWait));
}

TEST(FakeServerConnections, ServesSeveralClientsAtOnceEachWithItsOwnRecord)
{
    FakeServer server({});
    std::vector<Connected> clients;
    for (std::size_t i = 0; i < 4; ++i)
        clients.push_back(connect(server, i));
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i].client->sendMessage(0, testclient::loginPayload("client" + std::to_string(i), "h")));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(nextMessage(*clients[i].client)[0], 1);
        const auto login = clients[i].connection->waitForLogin(kWait);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->clientName, "client" + std::to_string(i));
        // Connection ids start at 1 in accept order.
        EXPECT_EQ(clients[i].connection->id(), i + 1);
    }
    EXPECT_EQ(server.connections().size(), 4u);
}

TEST(FakeServerConnections, RefusesClientsBeyondTheLimitOfOpenConnections)
{
    FakeServerOptions options;
    options.maxConnections = 1;
    FakeServer server(options);
    auto first = connect(server);
    TestClient second("127.0.0.1", server.tcpPort());
    // The second client is closed without a byte and gets no connection index.
    EXPECT_TRUE(second.readUntilClosed(2s).empty());
    EXPECT_FALSE(server.waitForConnection(100ms, 1));

    first.client.reset();
    ASSERT_TRUE(first.connection->waitUntilClosed(kWait));
    // With the first connection closed, the next client is accepted as index 1.
    auto third = connect(server, 1);
    ASSERT_TRUE(third.client->sendMessage(10));
    EXPECT_EQ(nextMessage(*third.client)[0], 11);
}

TEST(FakeServerConnections, ListensOnIpv6Loopback)
{
    FakeServerOptions options;
    options.address = "::1";
    std::unique_ptr<FakeServer> server;
    try {
        server = std::make_unique<FakeServer>(options);
    } catch (const std::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    TestClient client("::1", server->tcpPort());
    ASSERT_TRUE(client.sendMessage(10));
    EXPECT_EQ(nextMessage(client)[0], 11);
}

TEST(FakeServerConnections, StopEndsConnectedClientsAndLeavesTheRecords)
{
    FakeServer server({});
    auto [client, connection] = connect(server);
    ASSERT_TRUE(client->sendMessage(10));
    ASSERT_TRUE(connection->log().waitFor(10, kWait));
    // Stopping closes the open connection yet keeps its record, and the port then refuses new
    // clients.
    server.stop();
    EXPECT_TRUE(connection->closed());
    EXPECT_EQ(connection->log().count(10), 1u);
    client->readUntilClosed(2s);
    EXPECT_THROW(TestClient("127.0.0.1", server.tcpPort()), std::runtime_error);
}

TEST(FakeServerConnections, RejectsAnAddressThatIsNotNumeric)
{
    FakeServerOptions options;
    options.address = "localhost";
    // Only numeric addresses are taken; a host name throws invalid_argument.
    EXPECT_THROW(FakeServer{options}, std::invalid_argument);
}

}  // namespace
