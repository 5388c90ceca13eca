// Multicast DNS discovery over a real veth link in a private network namespace, answered by
// the tests' own responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <wx/app.h>

#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "fakeserver/ServiceAnnouncer.h"
#include "net/ConnectionManager.h"
#include "net/DnsDatagram.h"
#include "net/LiteLookupService.h"
#include "net/MdnsResponder.h"
#include "net/MulticastNamespace.h"
#include "net/NetTestSupport.h"
#include "support/FoundServers.h"
#include "support/WaitUntil.h"
#include "net/Transport.h"

using namespace nettest;
using namespace std::chrono_literals;
using testsupport::pumpUntil;

namespace {

// Answers for `count` servers of the plain type, each on a port of its own, each twice in a row.
std::vector<DnsDatagram::Bytes> floodOfServers(int count)
{
    std::vector<DnsDatagram::Bytes> answers;
    for (int i = 0; i < count; ++i) {
        const std::string name = "Hub" + std::to_string(i);
        const auto answer = serverAnswer(name + "._qnusb._tcp.local.", std::uint16_t(20000 + i), name);
        answers.insert(answers.end(), {answer, answer});
    }
    return answers;
}

class MulticastDiscovery : public testing::Test {
protected:
    MulticastDiscovery()
    {
        app.values["/General/AutoFind"] = "false"; // each test starts its service itself
        app.values["/General/BonjourLookupTimeout"] = "1";
    }
    ~MulticastDiscovery() override
    {
        if (service) {
            service->stop();
            service->unbindEvents();
        }
        wxTheApp->ProcessPendingEvents(); // finds posted before the stop are this test's
    }
    void SetUp() override { ASSERT_EQ(network.failure(), ""); }

    std::unique_ptr<MdnsResponder> respond(std::vector<DnsDatagram::Bytes> answers)
    {
        return std::make_unique<MdnsResponder>(MulticastNamespace::responderDevice,
                                               MulticastNamespace::responderAddress, std::move(answers));
    }

    void startService(const char* name = "Bonjour", const char* type = "_qnusb._tcp")
    {
        service = std::make_unique<LiteLookupService>(&app, name, name, type);
        service->start();
    }

    MulticastNamespace network;
    CapturedLog log;
    MapApplication app;
    std::unique_ptr<LiteLookupService> service;
    std::vector<testsupport::FoundServer> found;
    testsupport::FoundServerRecorder recorder{found};
};

TEST_F(MulticastDiscovery, AsksForThePlainTypeAndAnnouncesTheAnsweredServer)
{
    auto responder = respond({serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc")});
    startService();
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
    EXPECT_TRUE(log.contains(wxLOG_Info, "Auto-find (Bonjour) on"));
    EXPECT_EQ(found[0].label, "abc");
    EXPECT_EQ(found[0].transport->getHost(), "192.168.1.9");
    EXPECT_EQ(found[0].transport->getPort(), 7575);
    EXPECT_FALSE(found[0].transport->isTls());
    EXPECT_TRUE(found[0].transport->needsConnect());

    const auto queries = responder->queries();
    ASSERT_FALSE(queries.empty());
    for (const auto& query : queries) {
        EXPECT_EQ(query.id, 0);
        EXPECT_EQ(query.flags, 0);
        EXPECT_EQ(query.questions, 1);
        EXPECT_EQ(query.otherRecords, 0);
        EXPECT_EQ(query.name, "_qnusb._tcp.local");
        EXPECT_EQ(query.type, 12);
        EXPECT_EQ(query.queryClass, 0x8001); // IN, unicast answer wanted
        EXPECT_NE(query.sourcePort, 5353);
    }
    // A stop ends the wait for further answers at once.
    const auto stopStarted = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.contains(wxLOG_Info, "Auto-find (Bonjour) stopped"));
}

TEST_F(MulticastDiscovery, TlsTypeIsDialledOverTls)
{
    auto responder = respond({serverAnswer("Hub._ssl_qnusb._tcp.local.", 7574, "secure")});
    startService("Bonjour SSL", "_ssl_qnusb._tcp");
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
    EXPECT_TRUE(found[0].transport->isTls());
    EXPECT_EQ(found[0].transport->getPort(), 7574);
    EXPECT_EQ(responder->queries().at(0).name, "_ssl_qnusb._tcp.local");
}

TEST_F(MulticastDiscovery, MulticastAnswersAreAskedForFromTheMdnsPort)
{
    app.values["/General/AutoFindMulticastResponse"] = "true";
    auto responder = respond({serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc")});
    startService();
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
    for (const auto& query : responder->queries()) {
        EXPECT_EQ(query.queryClass, 1);
        EXPECT_EQ(query.sourcePort, 5353);
    }
}

// Malformed answers are dropped without a word, and the good one after them still counts.
TEST_F(MulticastDiscovery, MalformedAnswersAnnounceNothingAndTheRunGoesOn)
{
    DnsDatagram loop(1, 0);
    loop.pointer(12).u16(kDnsPtr).u16(1);
    DnsDatagram shortA(0, 3);
    shortA.record("_qnusb._tcp.local.", kDnsPtr, DnsDatagram::nameBytes("Hub._qnusb._tcp.local."))
        .record("Hub._qnusb._tcp.local.", kDnsSrv, DnsDatagram::srvData(7575))
        .record("hub.local.", kDnsA, {10, 1, 2});
    auto responder = respond({loop.data(), shortA.data(), {1, 2, 3}, serverAnswer("Hub._qnusb._tcp.local.", 7575, "good")});
    startService();
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
    const std::size_t logged = log.count();
    // Every query is answered by one good datagram among the bad ones; until its end (one
    // empty second later) the search announces that server only once.
    pumpUntil([] { return false; }, 1500ms);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].label, "good");
    EXPECT_EQ(log.count(), logged);
}

// A run ends by itself after its empty waits; a refresh runs it again while auto-find is on.
TEST_F(MulticastDiscovery, RefreshRunsTheSearchAgainWhileAutoFindIsOn)
{
    auto responder = respond({serverAnswer("Hub._qnusb._tcp.local.", 7575, "abc")});
    startService();
    ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
    const std::size_t asked = responder->queries().size();

    service->refresh(); // auto-find is off: nothing happens
    app.values["/General/AutoFind"] = "true";
    service->refresh();
    EXPECT_TRUE(pumpUntil([&] { return responder->queries().size() > asked; }));
}

// The fake server's own announcer, a responder written apart from the client, is understood:
// asked for unicast answers it answers the asker, asked from the mDNS port it answers the group.
TEST_F(MulticastDiscovery, FindsTheFakeServerThatAnnouncesItself)
{
    struct Case {
        const char* type;
        bool multicastAnswers;
        bool tls;
    };
    for (const Case c : {Case{"_qnusb._tcp", false, false}, Case{"_qnusb._tcp", true, false},
                         Case{"_ssl_qnusb._tcp", false, true}}) {
        SCOPED_TRACE(std::string(c.type) + (c.multicastAnswers ? " multicast" : " unicast"));
        app.values["/General/AutoFindMulticastResponse"] = c.multicastAnswers ? "true" : "false";
        fakeserver::ServiceAnnouncer announcer(
            {c.type, "fakehost", MulticastNamespace::responderAddress, 7580, "FAKE-A"});
        startService("Bonjour", c.type);
        ASSERT_TRUE(pumpUntil([&] { return !found.empty(); }));
        service->stop();
        EXPECT_EQ(found[0].label, "FAKE-A");
        EXPECT_EQ(found[0].transport->getHost(), MulticastNamespace::responderAddress);
        EXPECT_EQ(found[0].transport->getPort(), 7580);
        EXPECT_EQ(found[0].transport->isTls(), c.tls);
        service->unbindEvents();
        service.reset();
        wxTheApp->ProcessPendingEvents();
        found.clear();
    }
}

// However many servers answer one search, and however often, it announces each host and
// port once and no more than 64 of them.
TEST_F(MulticastDiscovery, OneSearchAnnouncesEachServerOnceAndAtMost64)
{
    auto responder = respond(floodOfServers(500));
    startService();
    ASSERT_TRUE(pumpUntil([&] { return log.containsPart("heard more than 64 servers in one search"); }));
    service->stop();
    wxTheApp->ProcessPendingEvents();
    std::set<std::int32_t> ports;
    for (const auto& server : found)
        ports.insert(server.transport->getPort());
    EXPECT_EQ(found.size(), 64u);
    EXPECT_EQ(ports.size(), found.size());
}

// The whole road: 500 servers answering one search, all at one address, make no more
// connections than that source's share of 16, and the client shuts down as usual afterwards.
TEST(MulticastFlood, MakesAtMost64ConnectionsAndTheClientStaysUp)
{
    MulticastNamespace network;
    ASSERT_EQ(network.failure(), "");
    CapturedLog log;
    MapApplication app;
    app.values["/General/AutoFind"] = "true";
    app.values["/General/BonjourLookupTimeout"] = "1";
    MdnsResponder responder(MulticastNamespace::responderDevice, MulticastNamespace::responderAddress,
                            floodOfServers(500));
    bool shutDown = false;
    const auto onShutdown = [&](wxThreadEvent&) { shutDown = true; };
    wxTheApp->Bind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
    {
        ConnectionManager manager(&app, nullptr);
        std::size_t most = 0;
        EXPECT_TRUE(pumpUntil([&] {
            most = std::max(most, manager.connectionCount());
            return log.containsPart("heard more than 64 servers in one search");
        }));
        EXPECT_TRUE(pumpUntil([&] {
            most = std::max(most, manager.connectionCount());
            return most >= 16;
        }));
        EXPECT_EQ(most, 16u);
        EXPECT_TRUE(log.containsPart("holds 16 announced connections already"));
        postEvent(EVT_SHUTDOWN_LOOKUPS);
        EXPECT_TRUE(pumpUntil([&] { return shutDown; }, 20s));
    }
    wxTheApp->Unbind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
}

} // namespace
