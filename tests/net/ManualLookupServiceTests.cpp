/*
 * Tests ManualLookupService by recording its announcements the way a listener would. Configuration
 * sits in the values map of nettest::MapApplication, so each test sets keys before or between its
 * steps. SetUp binds EVT_LOOKUP_SERVER_FOUND to onFound, which stores each announced transport's
 * host, port, TLS flag and label in found, and its look-up share in shares, both in announcement
 * order. post and control queue a payload event and then drain the queue, so the service has
 * handled it before the test checks anything. create must come before any posted event, because
 * onFound checks the sender against service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <wx/app.h>

#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "net/ManualLookupService.h"
#include "net/TCPTransport.h"
#include "NetTestSupport.h"

namespace {

// Defaulted equality lets a whole vector of announcements be compared in one EXPECT_EQ.
struct Found {
    wxString host;
    std::int32_t port;
    bool tls;
    wxString label;
    bool operator==(const Found&) const = default;
};

// Lets gtest print a Found on failure as host:port, then plain or tls, then the label.
std::ostream& operator<<(std::ostream& out, const Found& found)
{
    return out << found.host << ":" << found.port << (found.tls ? " tls " : " plain ") << found.label;
}

// Records what the service announces, as the connection manager would receive it.
class ManualLookupTest : public testing::Test {
protected:
    void SetUp() override
    {
        static const EventBinding<ManualLookupTest> kEvents[] = {
            {EVT_LOOKUP_SERVER_FOUND, &ManualLookupTest::onFound},
        };
        // Bound before any service exists, so every announcement a test causes is recorded.
        events.bind(this, kEvents);
    }
    void TearDown() override
    {
        // service is null when a test never called create, or reset the service itself as
        // UnbindEndsThePendingFirstStart does.
        if (service)
            service->unbindEvents();
    }

    ManualLookupService& create()
    {
        // Any earlier service is destroyed here, so the restart test unbinds it first.
        service = std::make_unique<ManualLookupService>(&application);
        return *service;
    }

    void onFound(wxThreadEvent& event)
    {
        auto payload = payloadOf<LookupStateChangePayload>(event);
        // Inside a void handler, a failed ASSERT returns from onFound only, not from the test.
        ASSERT_TRUE(payload);
        // The transport is moved out of the payload and destroyed when onFound returns, after its
        // fields are read.
        std::unique_ptr<Transport> transport = std::move(*payload->transport);
        // Checks that the event came from the current service, not from one it replaced.
        EXPECT_EQ(payload->service, service.get());
        found.push_back({transport->getHost(), transport->getPort(), transport->isTls(), payload->name});
        // A dynamic_cast to a reference throws std::bad_cast if the transport is not a
        // TCPTransport.
        shares.push_back(dynamic_cast<TCPTransport&>(*transport).lookupShareOfDials());
    }

    void post(int id, const wxString& host, std::int32_t port)
    {
        HostPortPayload server;
        server.host = host;
        server.port = port;
        postPayloadEvent(id, server);
        // Runs the queued handlers on this thread, so list() and found already show the event's
        // effect when post returns.
        wxTheApp->ProcessPendingEvents();
    }

    void control(const wxString& name, int state)
    {
        LookupStateControlEvent control;
        control.name = name;
        control.state = state;
        postPayloadEvent(EVT_LOOKUP_STATE_CONTROL, control);
        wxTheApp->ProcessPendingEvents();
    }

    // The "<absent>" default tells an unset key apart from an empty list.
    wxString list() { return application.configReadString("/Settings/ManualHubs", "<absent>"); }

    // One entry per announcement, in the same order as found.
    std::vector<LookupShare> shares; // of the announced transports
    nettest::MapApplication application;
    std::unique_ptr<ManualLookupService> service;
    std::vector<Found> found;
    BoundEventTable<ManualLookupTest> events;
};

} // namespace

TEST_F(ManualLookupTest, StartAnnouncesEveryServerEntry)
{
    // abc, the empty entry, the entry without a colon and h:x are not announced. Port 7574 comes
    // out as TLS even with /General/SSLPort unset.
    application.values["/Settings/ManualHubs"] =
        "192.0.2.20:7575,abc,,192.0.2.21:7574,[fe80::1]:7580,fe80::1,2NEpo7TZRRrLZSi-2NEpo7TZ,h:x";
    create().start();
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(found, (std::vector<Found>{
                         {"192.0.2.20", 7575, false, "192.0.2.20:7575"},
                         {"192.0.2.21", 7574, true, "192.0.2.21:7574"},
                         {"[fe80::1]", 7580, false, "[fe80::1]:7580"},
                         {"fe80:", 1, false, "fe80::1"}, // the last colon counts
                     }));
}

TEST_F(ManualLookupTest, ConfiguredTlsPortsChooseTls)
{
    application.values["/Settings/ManualHubs"] = "a:443,b:7574,c:8000";
    // x is skipped, so 443 and 7574 are TLS and 8000 is not.
    application.values["/General/SSLPort"] = "x,7574,443";
    create().refresh();
    wxTheApp->ProcessPendingEvents();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(found[0].tls);
    EXPECT_TRUE(found[1].tls);
    EXPECT_FALSE(found[2].tls);
    // The port must equal a whole listed number: 74 does not match 7574.
    EXPECT_FALSE(ManualLookupService::isSSLPort(74, "7574"));
}

TEST_F(ManualLookupTest, AddStoresLowerCaseEntryOnceAndAnnouncesIt)
{
    create();
    post(EVT_MANUAL_HUB_ADD, "Hub-A", 7575);
    EXPECT_EQ(list(), "hub-a:7575");
    post(EVT_MANUAL_HUB_ADD, "hub-a", 7575);
    post(EVT_MANUAL_HUB_ADD, "b", 7574);
    EXPECT_EQ(list(), "hub-a:7575,b:7574");
    // The stored entry and the label are lower case, but the announced host keeps the case it was
    // posted with. The second hub-a:7575 is neither stored nor announced.
    EXPECT_EQ(found, (std::vector<Found>{{"Hub-A", 7575, false, "hub-a:7575"}, {"b", 7574, true, "b:7574"}}));
}

TEST_F(ManualLookupTest, AddComparesWholeEntries)
{
    application.values["/Settings/ManualHubs"] = "xa:17";
    create();
    post(EVT_MANUAL_HUB_ADD, "a", 1);
    // a:1 is added even though it is part of xa:17, because entries are compared whole.
    EXPECT_EQ(list(), "xa:17,a:1");
    EXPECT_EQ(found.size(), 1u);
}

// The list holds at most 64 entries, rendezvous addresses among them; a server beyond that is
// neither stored nor announced.
TEST_F(ManualLookupTest, AddToAFullListChangesNothing)
{
    // This entry plus h:1 to h:62 make 63 entries, so last:1 makes 64 and beyond:1 would make 65.
    wxString entries = "2NEpo7TZRRrLZSi-2NEpo7TZ";
    for (int port = 1; port < 63; ++port)
        entries += wxString::Format(",h:%d", port);
    application.values["/Settings/ManualHubs"] = entries;
    create();
    post(EVT_MANUAL_HUB_ADD, "last", 1);
    post(EVT_MANUAL_HUB_ADD, "beyond", 1);
    EXPECT_EQ(list(), entries + ",last:1");
    EXPECT_EQ(found, (std::vector<Found>{{"last", 1, false, "last:1"}}));
}

TEST_F(ManualLookupTest, RemoveTakesOutEqualEntriesOnly)
{
    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"a:1,b:2", "b:2"},
        {"b:2,a:1", "b:2"},
        {",a:1,,b:2,a:1,", "b:2"},
        {"xa:17", "xa:17"},
        {"b:2,,c:3", "b:2,,c:3"}, // nothing removed: the key is not rewritten
    };
    create();
    for (const auto& c : cases) {
        application.values["/Settings/ManualHubs"] = c.before;
        // A is removed case-insensitively. When the list is rewritten, empty entries are dropped
        // with it, as in ",a:1,,b:2,a:1," becoming "b:2".
        post(EVT_MANUAL_HUB_REMOVE, "A", 1);
        EXPECT_EQ(list(), c.after) << c.before;
    }
    EXPECT_TRUE(found.empty());
}

TEST_F(ManualLookupTest, ControlEventsReachTheServiceByItsExactName)
{
    application.values["/Settings/ManualHubs"] = "a:1";
    create();
    // Names are compared case-sensitively, so manual and Reverse are ignored. Manual with state 3
    // announces nothing, while Manual with state 2 and the empty name with state 0 each announce
    // the single entry a:1.
    control("manual", 2);
    control("Reverse", 0);
    control("Manual", 3);
    EXPECT_TRUE(found.empty());
    control("Manual", 2);
    control("", 0);
    EXPECT_EQ(found.size(), 2u);
}

TEST_F(ManualLookupTest, FirstStartComesAboutOneSecondAfterCreation)
{
    application.values["/Settings/ManualHubs"] = "a:1";
    const auto created = std::chrono::steady_clock::now();
    create();
    // Polls every 20 ms for up to 5 s, draining events each time, because the start comes from a
    // timer and not from a posted event.
    while (found.empty() && std::chrono::steady_clock::now() - created < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wxTheApp->ProcessPendingEvents();
    }
    ASSERT_EQ(found.size(), 1u);
    // The 950 ms bound leaves 50 ms of slack below one second for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(950));
}

TEST_F(ManualLookupTest, UnbindEndsThePendingFirstStart)
{
    application.values["/Settings/ManualHubs"] = "a:1";
    const auto created = std::chrono::steady_clock::now();
    create().unbindEvents();
    // unbindEvents must return promptly rather than wait out the pending start.
    EXPECT_LT(std::chrono::steady_clock::now() - created, std::chrono::milliseconds(500));
    // Sleeps past the one-second mark, so a start that was still pending would have been
    // announced.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    wxTheApp->ProcessPendingEvents();
    EXPECT_TRUE(found.empty());
    // Reset here so TearDown does not unbind a second time.
    service.reset();
}

// The dials of an entry recorded as added by a user other than root take the users' share
// of the look-ups, at the add and at every refresh after it, also in a service started
// anew on the same configuration; the other entries are the administrator's.
TEST_F(ManualLookupTest, EntriesRecordedAsAUsersTakeTheUsersShareOfTheLookUps)
{
    using enum LookupShare;
    application.values["/Settings/ManualHubs"] = "file:1,user:2";
    // Pairs of entry and user number. gone:9 is not in the list, and file:1 has no owner.
    application.values["/Settings/ManualHubOwners"] = "user:2,1000,added:3,1001,gone:9,1002";
    const auto sharesAtRefresh = [&] {
        shares.clear();
        control("Manual", LookupStateControlEvent::kRefresh);
        return shares;
    };
    create();
    post(EVT_MANUAL_HUB_ADD, "added", 3);
    post(EVT_MANUAL_HUB_ADD, "root", 4);
    // The posted added:3 takes the users' share and root:4 the administrator's.
    EXPECT_EQ(shares, (std::vector<LookupShare>{ordinaryUser, administrator}));
    // Refresh announces file:1, user:2, added:3 and root:4 in list order.
    EXPECT_EQ(sharesAtRefresh(), (std::vector<LookupShare>{administrator, ordinaryUser, ordinaryUser, administrator}));

    // The old service is unbound before create destroys it, so only the new one handles the
    // refresh.
    service->unbindEvents();
    create();
    EXPECT_EQ(sharesAtRefresh(), (std::vector<LookupShare>{administrator, ordinaryUser, ordinaryUser, administrator}))
        << "after a restart";
}
