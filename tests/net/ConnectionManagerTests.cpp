// The connection manager with real connections to listening sockets on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <wx/app.h>

#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "net/ConnectionManager.h"
#include "net/LookupService.h"
#include "net/NetTestSupport.h"
#include "net/TCPTransport.h"
#include "support/WaitUntil.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

using testsupport::pumpUntil;
using Clock = std::chrono::steady_clock;

// Owns a ConnectionManager on a MapApplication and records, from the events it sees, every event
// id, each close request's int and each connection state, for tests to poll with pumpUntil.
class ConnectionManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        static const EventBinding<ConnectionManagerTest> kEvents[] = {
            {EVT_APP_SHUTDOWN_COMPLETE, &ConnectionManagerTest::onEvent},
            {EVT_CLOSE_CONNECTION, &ConnectionManagerTest::onEvent},
            {EVT_LOOKUP_STATE_CONTROL, &ConnectionManagerTest::onEvent},
            {EVT_CONNECTION_STATE, &ConnectionManagerTest::onEvent},
        };
        events.bind(this, kEvents);
        manager = std::make_unique<ConnectionManager>(&application, nullptr);
    }
    void TearDown() override
    {
        // Tests that already shut down skip a second shutdown; every other test shuts down here,
        // so the manager's connections end before the manager is destroyed.
        if (!shutDown())
            shutDownAndWait();
        manager.reset();
    }

    void onEvent(wxThreadEvent& event)
    {
        // Skip keeps the event going to any other handler bound for it.
        event.Skip();
        seen.push_back(event.GetId());
        // A close request's int is a connection id, or -1 when every connection is closed, as the
        // shutdown test expects.
        if (event.GetId() == EVT_CLOSE_CONNECTION)
            closes.push_back(event.GetInt());
        if (const auto state = payloadOf<ConnectionEvent>(event))
            states.push_back(*state);
    }

    // What a lookup service does when it finds a server.
    void announce(const wxString& label, const wxString& host, std::int32_t port, LookupService* service = nullptr)
    {
        // Posts the find the way a lookup service would and dispatches it at once, so a test can
        // read the manager's ids right after the call. The transport travels inside the payload in
        // a shared holder of a unique_ptr.
        LookupStateChangePayload found;
        found.transport = std::make_shared<std::unique_ptr<Transport>>(new TCPTransport(&application, host, port, false));
        found.service = service;
        found.name = label;
        postPayloadEvent(EVT_LOOKUP_SERVER_FOUND, found);
        wxTheApp->ProcessPendingEvents();
    }

    // Shutdown counts as done once EVT_APP_SHUTDOWN_COMPLETE has been seen.
    bool shutDown() const { return std::count(seen.begin(), seen.end(), EVT_APP_SHUTDOWN_COMPLETE) > 0; }
    void shutDownAndWait()
    {
        postEvent(EVT_SHUTDOWN_LOOKUPS);
        // ASSERT_TRUE in a void helper returns only from the helper: the caller records the
        // failure but carries on.
        ASSERT_TRUE(pumpUntil([this] { return shutDown(); }));
    }

    MapApplication application;
    std::unique_ptr<ConnectionManager> manager;
    std::vector<int> seen;
    std::vector<int> closes;
    std::vector<ConnectionEvent> states;
    BoundEventTable<ConnectionManagerTest> events;
};

// A lookup service that finds only what a test announces for it.
class QuietLookup : public LookupService {
public:
    // findsAnnouncedServers reports the announced flag. Start, stop and refresh do nothing, so
    // this service finds only what a test announces through it.
    QuietLookup(Application* application, bool announced)
        : LookupService(application, "Quiet", "Quiet"), announced(announced)
    {
    }
    void start() override {}
    void stop() override {}
    void refresh() override {}
    bool findsAnnouncedServers() const override { return announced; }

private:
    bool announced;
};

} // namespace

// Ids count from 1 in the order of accepted finds. The second hub-a:1 repeats a label and other
// repeats first's host and port, so both are dropped and hub-b:2 gets id 2. Ids 3 and 9 are
// unknown and give empty text.
TEST_F(ConnectionManagerTest, IdsAreAllocatedInOrderAndDuplicatesDropped)
{
    Listener first;
    Listener second;
    announce("hub-a:1", "127.0.0.1", first.port());
    announce("hub-a:1", "127.0.0.1", second.port());   // same label
    announce("other", "127.0.0.1", first.port());      // same host and port
    announce("hub-b:2", "127.0.0.1", second.port());
    EXPECT_EQ(manager->getServerSerial(1), "hub-a:1");
    EXPECT_EQ(manager->getServerSerial(2), "hub-b:2");
    EXPECT_EQ(manager->getServerSerial(3), "");
    EXPECT_EQ(manager->getConnectionAddress(9), "");
}

TEST_F(ConnectionManagerTest, EmptyLabelsAreNeverDuplicates)
{
    Listener first;
    Listener second;
    announce("", "127.0.0.1", first.port());
    announce("", "127.0.0.1", second.port());
    // Both finds with an empty label are kept, so the second connection gets id 2.
    EXPECT_TRUE(pumpUntil([&] { return manager->getConnectionAddress(2) == "127.0.0.1"; }));
}

// A connection made for a configured entry names it in its events; one of a server that
// announced itself names none.
TEST_F(ConnectionManagerTest, ConnectionEventsNameTheConfiguredEntryDialled)
{
    QuietLookup configured(&application, false);
    QuietLookup announcing(&application, true);
    Listener first;
    Listener second;
    const wxString entry = wxString::Format("127.0.0.1:%d", first.port());
    // The configured service's find gets id 1 and the announcing service's find gets id 2; only
    // connection 1's events carry the entry.
    announce(entry, "127.0.0.1", first.port(), &configured);
    announce("127.0.0.1", "127.0.0.1", second.port(), &announcing);
    const auto reported = [&](std::uint16_t id) {
        return std::any_of(states.begin(), states.end(), [&](const ConnectionEvent& e) { return e.connectionId == id; });
    };
    ASSERT_TRUE(pumpUntil([&] { return reported(1) && reported(2); }));
    for (const ConnectionEvent& state : states)
        EXPECT_EQ(state.configuredEntry, state.connectionId == 1 ? entry : wxString()) << state.connectionId;
    // Both services are locals, so their events are unbound before they are destroyed.
    configured.unbindEvents();
    announcing.unbindEvents();
}

TEST_F(ConnectionManagerTest, ManualHubRemoveClosesTheMatchingConnectionOnly)
{
    Listener first;
    announce("a", "127.0.0.1", first.port());
    HostPortPayload remove;
    remove.host = "127.0.0.1";
    // A port one off the connection's matches nothing, so no close is posted.
    remove.port = first.port() + 1;
    postPayloadEvent(EVT_MANUAL_HUB_REMOVE, remove);
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(closes.empty());
    remove.port = first.port();
    postPayloadEvent(EVT_MANUAL_HUB_REMOVE, remove);
    // The matching remove closes connection 1 alone, with a close request for id 1.
    ASSERT_TRUE(pumpUntil([&] { return manager->getServerSerial(1).empty(); }));
    EXPECT_EQ(closes, std::vector<int>{1});
}

TEST_F(ConnectionManagerTest, ShutdownStopsLookupsClosesEveryConnectionThenCompletes)
{
    Listener first;
    Listener second;
    announce("a", "127.0.0.1", first.port());
    announce("b", "127.0.0.1", second.port());
    ASSERT_TRUE(pumpUntil([&] { return manager->getConnectionAddress(2) == "127.0.0.1"; }));
    // Dropping the set-up's events makes the counts below cover only the shutdown.
    seen.clear();
    postEvent(EVT_SHUTDOWN_LOOKUPS);
    // A server found once the lookups were told to stop is dropped.
    Listener late;
    announce("late", "127.0.0.1", late.port());
    // A find made after the shutdown request is dropped at once, so a third id is never given.
    EXPECT_EQ(manager->getServerSerial(3), "");
    ASSERT_TRUE(pumpUntil([this] { return shutDown(); }));
    // The shutdown posts exactly one lookup state control event and one close for all connections
    // (-1), and it leaves no serial behind.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), EVT_LOOKUP_STATE_CONTROL), 1);
    EXPECT_EQ(closes, std::vector<int>{-1});
    EXPECT_EQ(manager->getServerSerial(1), "");
    EXPECT_EQ(manager->getServerSerial(2), "");
}

// The shutdown thread wakes as the last connection is deleted; a look at the map every 300 ms
// would hold the end up by that much.
TEST_F(ConnectionManagerTest, ShutdownCompletesAsSoonAsTheLastConnectionIsDeleted)
{
    Listener listener;
    announce("a", "127.0.0.1", listener.port());
    ASSERT_TRUE(pumpUntil([&] { return manager->getConnectionAddress(1) == "127.0.0.1"; }));
    postEvent(EVT_SHUTDOWN_LOOKUPS);
    // A zero time point means the end of connection 1 has not been seen yet; the first poll that
    // finds serial 1 empty stamps the time.
    Clock::time_point lastDeleted{};
    ASSERT_TRUE(pumpUntil([&] {
        if (lastDeleted == Clock::time_point{} && manager->getServerSerial(1).empty())
            lastDeleted = Clock::now();
        return shutDown();
    }));
    // 200 ms stays below the 300 ms that a polling shutdown thread could add.
    EXPECT_LT(Clock::now() - lastDeleted, 200ms);
}

TEST_F(ConnectionManagerTest, SuspendedManagerDropsFoundServers)
{
    Listener first;
    // While the manager is suspended, a find is dropped and takes no id; after resuming, the same
    // find is given id 1.
    postEvent(EVT_SUSPEND_SERVER_CONNECTIONS);
    announce("a", "127.0.0.1", first.port());
    EXPECT_EQ(manager->getServerSerial(1), "");
    postEvent(EVT_RESUME_SERVER_CONNECTIONS);
    announce("a", "127.0.0.1", first.port());
    EXPECT_EQ(manager->getServerSerial(1), "a");
}

// A listener may post a find at any moment, also once the manager's handlers are gone: the
// event finds no handler, and its transport goes with it (the leak check of the sanitizer
// build would catch one left behind).
TEST_F(ConnectionManagerTest, ServerFoundAfterTheManagerStoppedIsFreedWithItsEvent)
{
    // After the shutdown no manager handler takes the find below, so the manager never gives id 1.
    shutDownAndWait();
    announce("late", "127.0.0.1", 7575);
    EXPECT_EQ(manager->getServerSerial(1), "");
}

TEST(ConnectionIds, SearchWrapsAfter65535AndSkipsIdsInUse)
{
    const std::set<std::uint16_t> inUse{1, 2, 65535};
    // The search starts at the given id, reads 0 as 1, skips ids in use and wraps from 65535 to 1.
    // Starting from 65535, the ids 65535, 1 and 2 are taken, so 3 comes back; starting from 65534,
    // the start itself is free.
    EXPECT_EQ(ConnectionManager::chooseConnectionId(std::set<std::uint16_t>{}, 1), 1);
    EXPECT_EQ(ConnectionManager::chooseConnectionId(inUse, 0), 3); // 0 counts as 1
    EXPECT_EQ(ConnectionManager::chooseConnectionId(inUse, 65535), 3);
    EXPECT_EQ(ConnectionManager::chooseConnectionId(inUse, 65534), 65534);
}
