// The fake server met through the rendezvous server: it punches a path to a client in either
// role and serves it over ENet on that path, plain and with TLS.
#include "EnetTestChannel.h"
#include "TestCertificate.h"
#include "TestClient.h"

#include "fakeserver/FakeServer.h"
#include "rendezvous/RendezvousServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using testclient::Bytes;

namespace {

// A 16-byte identity and a 4-byte pin for the fake server. The hello check below expects these
// same bytes back.
const rendezvous_tool::Identity kServerId = {0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const rendezvous_tool::Pin kServerPin = {0x51, 0x52, 0x53, 0x54};
const rendezvous_tool::Identity kClientId = {0xC1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Polls every 20 ms, for up to 10 seconds, until the rendezvous server lists at least one
// registration, so the client peer starts only after the fake server has registered. Returns false
// on time-out.
bool waitForServerRegistration(const rendezvous_tool::RendezvousServer& server)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.registrations().empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(RendezvousMeetingTest, ServesALoginOnThePunchedPathInEitherRolePlainAndTls)
{
    TestCertificate certificate;
    ASSERT_TRUE(certificate.ok());
    struct Case {
        const char* name;
        rendezvous_tool::PeerRole serverRole;
        bool tls;
    };
    const Case cases[] = {
        {"the server waits, plain", rendezvous_tool::PeerRole::waits, false},
        {"the server waits, TLS", rendezvous_tool::PeerRole::waits, true},
        {"the server connects, plain", rendezvous_tool::PeerRole::connects, false},
        {"the server connects, TLS", rendezvous_tool::PeerRole::connects, true},
    };
    // Each case builds its own rendezvous server and fake server, so no punched path or
    // registration carries over into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rendezvous_tool::RendezvousServer rendezvous(rendezvous_tool::ServerOptions{});
        // An empty string from start() means the server started.
        ASSERT_EQ(rendezvous.start(), "");
        fakeserver::FakeServerOptions options;
        options.rendezvous.emplace();
        options.rendezvous->identity = kServerId;
        options.rendezvous->pin = kServerPin;
        options.rendezvous->serverPort = rendezvous.port();
        options.rendezvous->role = c.serverRole;
        if (c.tls)
            options.tls = fakeserver::TlsOptions{certificate.certificateFile(), certificate.keyFile(), 0};
        fakeserver::FakeServer server(options);
        ASSERT_TRUE(waitForServerRegistration(rendezvous));

        // The client side of the punching takes the other role.
        rendezvous_tool::PeerOptions clientOptions;
        clientOptions.identity = kClientId;
        clientOptions.serverPort = rendezvous.port();
        clientOptions.roleText = "client";
        // The client peer always takes the role opposite to the server. With the server waiting,
        // the client connects, and the other way round.
        clientOptions.role = c.serverRole == rendezvous_tool::PeerRole::waits ? rendezvous_tool::PeerRole::connects
                                                                                : rendezvous_tool::PeerRole::waits;
        clientOptions.wanted = rendezvous_tool::WantedPeer{kServerId, kServerPin};
        rendezvous_tool::RendezvousPeer punching(clientOptions);
        ASSERT_EQ(punching.start(), "");
        const auto path = punching.waitForPath(10s);
        ASSERT_TRUE(path);
        // `waits` describes the client's own end, so it is true exactly when the server is the
        // side that connects.
        EXPECT_EQ(path->waits, c.serverRole == rendezvous_tool::PeerRole::connects);

        // ENet runs over the punched UDP socket, and in the TLS cases TLS is layered on top of the
        // ENet channel.
        auto channel = testclient::connectEnet({path->socket, path->peerAddress, path->peerPort, path->waits});
        testclient::TestClient client(c.tls ? testclient::connectTlsOver(std::move(channel)) : std::move(channel));
        ASSERT_TRUE(client.sendMessage(0, testclient::loginPayload("enet-client", "h")));
        const auto hello = client.readFrame();
        ASSERT_TRUE(hello);
        const Bytes payload = hello->message();
        // The hello is type 1 with a 724-byte payload after the 33-byte header. Bytes 700 to 721
        // of that payload hold two flags, then the identity and pin.
        ASSERT_EQ(payload.size(), 33u + 724u);
        EXPECT_EQ(payload[0], 1);
        // Relay available and enabled, with the server's own identity and pin.
        EXPECT_EQ(Bytes(payload.begin() + 33 + 700, payload.begin() + 33 + 722),
                  (Bytes{1, 1, 0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x51, 0x52, 0x53, 0x54}));
        const auto connection = server.waitForConnection(5s);
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->waitForLogin(5s)->clientName, "enet-client");

        // Messages far larger than the path's MTU, each way, that do not compress.
        Bytes big(300'000);
        std::mt19937 noise(7);
        std::generate(big.begin(), big.end(), [&] { return static_cast<std::uint8_t>(noise()); });
        // A limit of 0 makes encodeFrame try compression, but the random payload cannot compress,
        // so the frame goes out plain.
        ASSERT_TRUE(client.send(fakeserver::encodeFrame(fakeserver::makeMessage(0x31, big), 0)));
        const auto received = connection->log().waitFor(0x31, 5s);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->payload().size(), big.size());
        connection->send(fakeserver::makeMessage(0x30, big));
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame);
        // The reply is compared with a message built by the test client's own code, not the
        // server's.
        EXPECT_EQ(frame->message(), testclient::message(0x30, big));
    }
}

}  // namespace
