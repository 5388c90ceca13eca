// Two attempts that want each other punch a path through the test rendezvous server: the
// client side (mode 0) and a server side (mode 1) on the namespace's loopback addresses.
#include "Attempt.h"
#include "NetworkNamespace.h"
#include "RendezvousServer.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class RendezvousPunchingTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(addLoopbackAddress("10.9.0.1"));
        ASSERT_TRUE(addLoopbackAddress("10.9.0.3"));
        options.address = "10.9.0.3";
    }

    std::unique_ptr<Attempt> attemptOf(const RendezvousId& ownId, const RendezvousPin& ownPin,
                                       const RendezvousId& wantedId, const RendezvousPin& wantedPin)
    {
        return std::make_unique<Attempt>(ownId, ownPin, wantedId, wantedPin, "10.9.0.3", server->port());
    }
    void startServer()
    {
        server = std::make_unique<rendezvous_tool::RendezvousServer>(options);
        ASSERT_EQ(server->start(), "");
    }

    // The peer registers first, then the client asks for it; both sessions run to their end.
    static void punch(Attempt& client, Attempt& peer)
    {
        peer.run();
        ASSERT_TRUE(peer.waitFor([&] { return peer.started > 0; }));
        client.run();
        ASSERT_TRUE(client.waitFor([&] { return client.stopped > 0; }));
        ASSERT_TRUE(peer.waitFor([&] { return peer.stopped > 0; }));
        client.stop();
        peer.stop();
    }

    rendezvous_tool::ServerOptions options;
    std::unique_ptr<rendezvous_tool::RendezvousServer> server;
};

TEST_F(RendezvousPunchingTest, BothSidesGetThePathAndExactlyOneWaitsForTheConnection)
{
    startServer();
    auto client = attemptOf(kClientId, kClientPin, kServerId, kServerPin);
    auto peer = attemptOf(kServerId, kServerPin, kClientId, kClientPin);
    peer->context().mode = 1;
    // A role text longer than the 37 bytes of its field reaches the other side cut to them.
    peer->context().callbacks.roleText = [] { return "server side with a text longer than its field"; };
    ASSERT_NO_FATAL_FAILURE(punch(*client, *peer));
    ASSERT_TRUE(client->connection);
    ASSERT_TRUE(peer->connection);
    RendezvousConnection& mine = *client->connection;
    RendezvousConnection& theirs = *peer->connection;

    EXPECT_NE(mine.serverModeResult, theirs.serverModeResult);
    EXPECT_EQ(mine.peerId, kServerId);
    EXPECT_EQ(theirs.peerId, kClientId);
    EXPECT_EQ(mine.peerText, "server side with a text longer than i");
    EXPECT_EQ(theirs.peerText, "client");
    EXPECT_EQ(mine.peerKey, theirs.ownSessionKey);
    EXPECT_EQ(theirs.peerKey, mine.ownSessionKey);
    EXPECT_NE(mine.ownSessionKey, theirs.ownSessionKey);
    EXPECT_EQ(endpointText(mine.peerAddress), endpointText(theirs.localAddress));
    EXPECT_EQ(endpointText(theirs.peerAddress), endpointText(mine.localAddress));
    // A finished session leaves no confirmation behind that could end the next one early.
    EXPECT_FALSE(client->context().receivedConfirm);
    EXPECT_FALSE(peer->context().receivedConfirm);

    // The sockets are handed over open, and the path carries datagrams.
    ASSERT_TRUE(mine.socket.valid());
    ASSERT_TRUE(theirs.socket.valid());
    const char hello[] = "over the punched path";
    ASSERT_EQ(sendto(mine.socket.get(), hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&mine.peerAddress),
                     sizeof(sockaddr_in)),
              static_cast<ssize_t>(sizeof hello));
    char received[64] = "";
    EXPECT_EQ(recv(theirs.socket.get(), received, sizeof received, 0), static_cast<ssize_t>(sizeof hello));
    EXPECT_STREQ(received, hello);
}

// A probe that cannot be sent is logged and the attempt goes on: the other endpoint is tried.
TEST_F(RendezvousPunchingTest, AProbeToAnUnreachableEndpointIsLoggedAndThePathPunchedThroughTheOther)
{
    options.introducedLocalAddress = 0x0AC80001; // 10.200.0.1: no route to it in the namespace
    startServer();
    static std::mutex logLock;
    static std::vector<std::string> logged;
    auto log = [](const char* text) {
        std::lock_guard guard(logLock);
        logged.emplace_back(text);
    };
    auto client = attemptOf(kClientId, kClientPin, kServerId, kServerPin);
    auto peer = attemptOf(kServerId, kServerPin, kClientId, kClientPin);
    client->context().callbacks.log = log;
    ASSERT_NO_FATAL_FAILURE(punch(*client, *peer));
    EXPECT_TRUE(client->connection);
    EXPECT_TRUE(peer->connection);
    std::lock_guard guard(logLock);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].rfind("Rendezvous probe to 10.200.0.1:", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(" not sent: "), std::string::npos) << logged[0];
}

TEST_F(RendezvousPunchingTest, AWrongPinForTheWantedPeerIsReportedWithWhatWasAsked)
{
    startServer();
    auto peer = attemptOf(kServerId, kServerPin, kClientId, kClientPin);
    peer->run();
    ASSERT_TRUE(peer->waitFor([&] { return peer->started > 0; }));
    const RendezvousPin wrong = {9, 9, 9, 9};
    auto client = attemptOf(kClientId, kClientPin, kServerId, wrong);
    client->run();
    ASSERT_TRUE(client->waitFor([&] { return !client->wrongPins.empty(); }));
    client->stop();
    ASSERT_EQ(client->wrongPins.size(), 1u);
    EXPECT_EQ(client->wrongPins[0].id, kServerId);
    EXPECT_EQ(client->wrongPins[0].pin, wrong);
    EXPECT_FALSE(client->connection);
}

// Keep-alives answered keep a session going past the silence limit; once the server falls
// silent the session fails on its own, without a stop request and without a path.
TEST_F(RendezvousPunchingTest, SilenceFromTheServerFailsTheSession)
{
    startServer();
    auto client = attemptOf(kClientId, kClientPin, kServerId, kServerPin);
    client->context().keepAliveSeconds = 1; // silence limit 1.5 seconds
    client->run();
    ASSERT_TRUE(client->waitFor([&] { return client->started > 0; }));
    EXPECT_FALSE(client->waitFor([&] { return client->stopped > 0; }, 4s));

    server->setAnswerKeepalives(false);
    EXPECT_TRUE(client->waitFor([&] { return client->stopped > 0; }));
    client->stop();
    EXPECT_FALSE(client->connection);
}

} // namespace
