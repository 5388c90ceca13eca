// The client side against the server side of the punching as the tools build it from the
// packet tables, in each of its roles; the client, the rendezvous server and the peer each
// on an address of its own.
#include "Attempt.h"
#include "NetworkNamespace.h"
#include "RendezvousPeer.h"
#include "RendezvousServer.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(RendezvousPeerTest, TheClientTakesTheRoleThePeerLeavesIt)
{
    // The client registers from the first interface address, so it is added first.
    for (const char* address : {"10.9.0.1", "10.9.0.2", "10.9.0.3"})
        ASSERT_TRUE(addLoopbackAddress(address));
    rendezvous_tool::ServerOptions serverOptions;
    serverOptions.address = "10.9.0.3";
    rendezvous_tool::RendezvousServer server(serverOptions);
    ASSERT_EQ(server.start(), "");

    struct Case {
        const char* name;
        rendezvous_tool::PeerRole peerRole;
        bool clientWaits;
        // An answer echoes the text of the probe it answers, so the side that probed learns
        // its own text back.
        const char* clientLearns;
        const char* peerLearns;
    };
    const Case cases[] = {
        {"the peer only answers: the client connects", rendezvous_tool::PeerRole::waits, false, "client", "client"},
        {"the peer probes first: the client waits", rendezvous_tool::PeerRole::connects, true, "server", "server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rendezvous_tool::PeerOptions options;
        options.identity = kServerId;
        options.pin = kServerPin;
        options.localAddress = "10.9.0.2";
        options.serverAddress = "10.9.0.3";
        options.serverPort = server.port();
        options.role = c.peerRole;
        rendezvous_tool::RendezvousPeer peer(options);
        ASSERT_EQ(peer.start(), "");

        Attempt client(kClientId, kClientPin, kServerId, kServerPin, "10.9.0.3", server.port());
        client.run();
        const auto path = peer.waitForPath(20s);
        ASSERT_TRUE(path);
        ASSERT_TRUE(client.waitFor([&] { return client.stopped > 0; }));
        client.stop();
        ASSERT_TRUE(client.connection);
        RendezvousConnection& connection = *client.connection;

        EXPECT_EQ(connection.serverModeResult, c.clientWaits);
        EXPECT_EQ(path->waits, !c.clientWaits);
        EXPECT_EQ(connection.peerId, kServerId);
        EXPECT_EQ(connection.peerText, c.clientLearns);
        EXPECT_EQ(path->peerIdentity, kClientId);
        EXPECT_EQ(path->peerText, c.peerLearns);
        EXPECT_EQ(connection.peerKey, path->ownKey);
        EXPECT_EQ(path->peerKey, connection.ownSessionKey);
        EXPECT_EQ(endpointText(connection.peerAddress).substr(0, 9), "10.9.0.2:");
        EXPECT_EQ(endpointText(connection.localAddress),
                  "10.9.0.1:" + std::to_string(path->peerPort));
        EXPECT_EQ(path->peerAddress, ipv4("10.9.0.1"));

        // The peer's socket reaches the client's handed-over socket.
        const char hello[] = "from the peer";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(path->peerAddress);
        to.sin_port = htons(path->peerPort);
        ASSERT_EQ(sendto(path->socket, hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof hello));
        char received[32] = "";
        EXPECT_EQ(recv(connection.socket.get(), received, sizeof received, 0), static_cast<ssize_t>(sizeof hello));
        EXPECT_STREQ(received, hello);
        close(path->socket);
    }
}

} // namespace
