// The rendezvous service's attempts against the test rendezvous server and the server side
// of the punching: the client on 10.9.0.1, the peer on 10.9.0.2, the rendezvous server on
// 10.9.0.3.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/app.h>

#include "NetworkNamespace.h"
#include "RendezvousPeer.h"
#include "RendezvousServer.h"
#include "TestAddresses.h"
#include "app/Base58.h"
#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "net/Transport.h"
#include "net/TuvoriLookupService.h"
#include "net/rendezvous/RendezvousContext.h"
#include "support/CapturedLog.h"
#include "support/FileApplication.h"
#include "support/FoundServers.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

const RendezvousId kUnknownId = {0x77, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

wxString addressOf(const RendezvousId& id, const RendezvousPin& pin)
{
    return base58Encode(id) + "-" + base58Encode(pin);
}

class TuvoriLookupNetworkTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The client registers from the first interface address, so it is added first.
        for (const char* address : {"10.9.0.1", "10.9.0.2", "10.9.0.3"})
            ASSERT_TRUE(addLoopbackAddress(address));
        rendezvous_tool::ServerOptions options;
        options.address = "10.9.0.3";
        server = std::make_unique<rendezvous_tool::RendezvousServer>(options);
        ASSERT_EQ(server->start(), "");
        application.configWriteString("/Transport/TuvoriHostname", "10.9.0.3");
        application.configWriteString("/Transport/TuvoriPort", wxString::Format("%d", server->port()));
    }
    void TearDown() override { service.reset(); }

    // The server side of the punching for the identity and pin, waiting to be connected.
    void startPeer()
    {
        rendezvous_tool::PeerOptions options;
        options.identity = kServerId;
        options.pin = kServerPin;
        options.localAddress = "10.9.0.2";
        options.serverAddress = "10.9.0.3";
        options.serverPort = server->port();
        peer = std::make_unique<rendezvous_tool::RendezvousPeer>(options);
        ASSERT_EQ(peer->start(), "");
    }

    void startService(const wxString& list, TuvoriLookupService::RelayConnected relayConnected = nullptr)
    {
        application.configWriteString("/Settings/ManualHubs", list);
        service = std::make_unique<TuvoriLookupService>(&application, std::move(relayConnected));
    }

    // How often the rendezvous server saw this client register.
    std::size_t ownRegistrations()
    {
        RendezvousId own{};
        base58Decode(application.configReadString("/Transport/TuvoriId", "").utf8_string(), own);
        std::size_t count = 0;
        for (const auto& registration : server->registrations())
            count += registration.identity == own ? 1 : 0;
        return count;
    }

    testsupport::TempDir scratch;
    testsupport::FileApplication application{scratch.file("qnclient.ini")};
    std::unique_ptr<rendezvous_tool::RendezvousServer> server;
    std::unique_ptr<rendezvous_tool::RendezvousPeer> peer;
    std::unique_ptr<TuvoriLookupService> service;
    std::vector<testsupport::FoundServer> found;
    testsupport::FoundServerRecorder recorder{found};
};

TEST_F(TuvoriLookupNetworkTest, AnUnconnectedServerIsPunchedToAndAConnectedRelayIsLeftAlone)
{
    ASSERT_NO_FATAL_FAILURE(startPeer());
    const wxString wanted = addressOf(kServerId, kServerPin);
    // The connected relay comes first in the list: by its second look at it, the refresh
    // thread has long finished the attempts of its first round.
    std::mutex lock;
    int connectedAsked = 0;
    std::size_t registrationsByThen = 0;
    startService(addressOf(kUnknownId, kServerPin) + "," + wanted, [&](const RendezvousId& id) {
        if (id != kUnknownId)
            return false;
        std::lock_guard guard(lock);
        if (++connectedAsked == 2)
            registrationsByThen = ownRegistrations();
        return true;
    });

    // Announced under its rendezvous address, as a transport to the punched peer.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !found.empty(); }, 20s));
    EXPECT_EQ(found.front().label, wanted);
    Transport& transport = *found.front().transport;
    EXPECT_EQ(transport.getTypeName(), "TuvoriTransport");
    EXPECT_EQ(transport.getHost(), "10.9.0.2");
    EXPECT_GT(transport.getPort(), 0);
    EXPECT_FALSE(transport.isTls());
    EXPECT_EQ(transport.getTransportId(), kServerId);

    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard guard(lock);
        return connectedAsked >= 2;
    }, 30s));
    std::lock_guard guard(lock);
    EXPECT_EQ(registrationsByThen, 1u);
}

TEST_F(TuvoriLookupNetworkTest, AGenuineWrongPinRemovesOnlyTheRefusedAddress)
{
    ASSERT_NO_FATAL_FAILURE(startPeer());
    const wxString refused = addressOf(kServerId, {9, 9, 9, 9});
    // The same server under its right pin, and a configured server.
    const wxString others = addressOf(kServerId, kServerPin) + ",10.0.0.9:7575";
    testsupport::CapturedLog log;
    startService(refused + "," + others);

    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return application.configReadString("/Settings/ManualHubs", "") == others; }, 20s));
    EXPECT_TRUE(log.contains(refused + " is no longer a valid Tuvori address, removing..."));
}

// An attempt gets 7 seconds and the registration retries after 10; a stop cuts both short.
TEST_F(TuvoriLookupNetworkTest, AStopEndsAnAttemptUnderWay)
{
    startService(addressOf(kUnknownId, kServerPin));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ownRegistrations() > 0; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
}

} // namespace
