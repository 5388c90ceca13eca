// The reverse listeners with the fake server dialling them over loopback, plain and TLS.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>
#include <wx/app.h>

#include <cstdlib>
#include <string>

#include "app/EventPayloads.h"
#include "app/ThreadEvents.h"
#include "fakeserver/FakeServer.h"
#include "net/ConnectionManager.h"
#include "net/MulticastNamespace.h"
#include "net/NetTestSupport.h"
#include "support/FoundServers.h"
#include "support/WaitUntil.h"
#include "net/ReverseLookupService.h"
#include "net/TCPTransport.h"

using namespace nettest;
using namespace std::chrono_literals;
using testsupport::pumpUntil;

namespace {

// A port that nothing listens on right now, on either family.
std::int32_t freePort()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

// A raw TCP peer on `fd` that connects from `source` (any local address) to `destination`
// and then does what the test says.
int connectRawFrom(int fd, std::int32_t port, const char* source, const char* destination = "127.0.0.1")
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, destination, &address.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

int connectRaw(std::int32_t port, const char* source = "127.0.0.1", const char* destination = "127.0.0.1")
{
    return connectRawFrom(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port, source, destination);
}

// Whether the client has sent something or closed its end within `timeout`, without taking
// what it sent.
bool heardFromClient(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, int(timeout.count())) == 1;
}

// True once the client has closed its end: whatever it sent is read first.
bool closedByClient(int fd)
{
    char bytes[4096];
    ssize_t received;
    while ((received = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    return received == 0;
}

fakeserver::FakeServerOptions fakeServerOptions(bool tls)
{
    fakeserver::FakeServerOptions options;
    options.behaviour.hello.serial = "reverse-serial";
    if (tls)
        options.tls = fakeserver::TlsOptions{certificates().serverCert, certificates().serverKey};
    return options;
}

class ReverseListener : public testing::Test {
protected:
    ReverseListener()
    {
        app.values["/General/ReverseLookupPort"] = wxString::Format("%d", port);
        app.values["/General/SSLReverseLookupPort"] = wxString::Format("%d", port);
        app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
        app.preferIPv6Switch = true; // one dual-stack socket takes IPv4 and IPv6 peers
    }
    ~ReverseListener() override
    {
        for (auto& service : services) {
            service->stop();
            service->unbindEvents();
        }
        wxTheApp->ProcessPendingEvents(); // finds posted before the stop are this test's
    }

    template <typename Service>
    Service& startListening()
    {
        services.push_back(std::make_unique<Service>(&app));
        services.back()->start();
        return static_cast<Service&>(*services.back());
    }

    bool listening(const char* twin, const char* kind = "(IPv6 dual-stack)")
    {
        return pumpUntil(
            [&] { return log.contains(wxLOG_Info, wxString::Format("%s listening on port %d %s", twin, port, kind)); });
    }

    bool foundCount(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        return pumpUntil([&] { return found.size() >= count; }, timeout);
    }

    std::size_t loggedWith(const wxString& part)
    {
        std::size_t count = 0;
        for (const auto& record : log.records())
            count += record.text.Contains(part) ? 1 : 0;
        return count;
    }

    // A line that peers bring about is written at most once a second: the most there may be
    // of one kind since `since`.
    static std::size_t linesAllowedSince(std::chrono::steady_clock::time_point since)
    {
        return 1 + std::size_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since)
                                   .count());
    }

    CapturedLog log;
    MapApplication app;
    const std::int32_t port = freePort();
    std::vector<std::unique_ptr<LookupService>> services;
    std::vector<testsupport::FoundServer> found;
    testsupport::FoundServerRecorder recorder{found};
};

// A listener in a network namespace of its own, whose peers can connect from as many sources
// as the test wants: 10.77.1.1 and on, each a source of its own, unlike loopback addresses.
class ReverseListenerOfManySources : public ReverseListener {
protected:
    static constexpr const char* kListenerAddress = MulticastNamespace::clientAddress;

    ReverseListenerOfManySources() { app.preferIPv6Switch = false; }

    static std::string sourceAddress(int source) { return "10.77.1." + std::to_string(source); }

    bool addSources(int count)
    {
        const std::string command = "for i in $(seq 1 " + std::to_string(count) +
                                    "); do ip addr add 10.77.1.$i/32 dev lo || exit 1; done";
        return network.failure().empty() && std::system(command.c_str()) == 0;
    }

    MulticastNamespace network; // entered before the listener's thread starts
};

TEST(ReversePeerHost, IsTheNumericAddressUpperCasedWithIPv4PeersDotted)
{
    EXPECT_EQ(ReverseLookupService::peerHostText("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ReverseLookupService::peerHostText("::1"), "::1");
    EXPECT_EQ(ReverseLookupService::peerHostText("fe80::1"), "FE80::1");
    EXPECT_EQ(ReverseLookupService::peerHostText("::ffff:192.0.2.7"), "192.0.2.7");
}

TEST_F(ReverseListener, AnnouncesEveryDialledPeerByItsAddressAndStops)
{
    startListening<ReverseLookupService>();
    ASSERT_TRUE(listening("ReverseLookupService"));
    fakeserver::FakeServer server(fakeServerOptions(false));
    for (const char* address : {"127.0.0.1", "::1"})
        server.dial({address, std::uint16_t(port), false});

    ASSERT_TRUE(foundCount(2));
    for (std::size_t i = 0; i < 2; ++i) {
        const wxString expected = i == 0 ? "127.0.0.1" : "::1";
        EXPECT_EQ(found[i].label, expected);
        EXPECT_EQ(found[i].transport->getHost(), expected);
        EXPECT_FALSE(found[i].transport->needsConnect());
        EXPECT_FALSE(found[i].transport->isTls());
        EXPECT_GT(found[i].transport->getPort(), 0);
    }
    // A stop ends the listener's wait on its socket at once.
    const auto stopStarted = std::chrono::steady_clock::now();
    services.front()->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, std::chrono::milliseconds(300));
    EXPECT_TRUE(log.contains(wxLOG_Info, "ReverseLookupService stopped"));
}

// The first wildcard address is IPv4 here, so without the prefer-IPv6 switch the listener
// takes IPv4 peers only.
TEST_F(ReverseListener, ListensOnTheFirstWildcardAddressUnlessIPv6IsPreferred)
{
    app.preferIPv6Switch = false;
    startListening<ReverseLookupService>();
    ASSERT_TRUE(listening("ReverseLookupService", ""));
    fakeserver::FakeServer server(fakeServerOptions(false));
    EXPECT_THROW(server.dial({"::1", std::uint16_t(port), false}), std::system_error);
    server.dial({"127.0.0.1", std::uint16_t(port), false});
    ASSERT_TRUE(foundCount(1));
    EXPECT_EQ(found[0].label, "127.0.0.1");
}

TEST_F(ReverseListener, SetUpFailuresEndTheListenerWithTheirLines)
{
    // A second listener on a port that the first holds.
    startListening<ReverseLookupService>();
    ASSERT_TRUE(listening("ReverseLookupService"));
    auto& second = startListening<ReverseLookupService>();
    EXPECT_TRUE(pumpUntil(
        [&] { return log.contains(wxLOG_Error, "Failed to initialize the ReverseLookupService due to an error"); }));
    // A listener that ended by itself counts as stopped: once the port is free, a start runs it.
    services.front()->stop();
    second.start();
    EXPECT_TRUE(pumpUntil([&] {
        std::size_t listeners = 0;
        for (const auto& record : log.records())
            listeners += record.text.StartsWith("ReverseLookupService listening on port") ? 1 : 0;
        return listeners == 2;
    }));

    // Port 0 cannot be resolved.
    app.values["/General/SSLReverseLookupPort"] = "0";
    startListening<SSLReverseLookupService>();
    EXPECT_TRUE(pumpUntil(
        [&] { return log.contains(wxLOG_Error, "Failed to initialize the SSLReverseLookupService due to an error"); }));
    EXPECT_TRUE(log.containsPart("trying to getaddrinfo for SSL reverse socket server"));
}

TEST_F(ReverseListener, TlsPeerWithTheRightCaIsAnnouncedOverAWorkingSession)
{
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService"));
    fakeserver::FakeServer server(fakeServerOptions(true));
    server.dial({"::1", std::uint16_t(port), true});

    ASSERT_TRUE(foundCount(1));
    EXPECT_EQ(found[0].label, "::1");
    EXPECT_TRUE(found[0].transport->isTls());
    EXPECT_FALSE(found[0].transport->needsConnect());
}

// Peers that stall in the handshake, send garbage, close at once or show a certificate of
// another CA are closed without an announcement, and none of them holds up a good peer.
TEST_F(ReverseListenerOfManySources, TlsPeersThatFailAreClosedAndHoldUpNobody)
{
    ASSERT_TRUE(addSources(3));
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService", ""));
    // Each from a source of its own: a source holds at most two set-ups at once, and the
    // servers below come from loopback.
    const int stalled = connectRaw(port, "10.77.1.1", kListenerAddress);
    const int garbage = connectRaw(port, "10.77.1.2", kListenerAddress);
    ASSERT_TRUE(writeAll(garbage, "GET / HTTP/1.0\r\n\r\n", 18));
    ::close(connectRaw(port, "10.77.1.3", kListenerAddress));

    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().otherCaFile);
    fakeserver::FakeServer wrongCa(fakeServerOptions(true));
    auto refused = wrongCa.dial({"127.0.0.1", std::uint16_t(port), true});
    EXPECT_TRUE(pumpUntil([&] { return log.containsPart("Reverse SSL Error"); }));
    EXPECT_TRUE(refused->waitUntilClosed(10s));

    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    fakeserver::FakeServer good(fakeServerOptions(true));
    good.dial({"127.0.0.1", std::uint16_t(port), true});
    ASSERT_TRUE(foundCount(1));
    EXPECT_EQ(found.size(), 1u);

    // The stalled peer is closed once its set-up's deadline has passed.
    EXPECT_TRUE(pumpUntil([&] { return closedByClient(stalled); }, 30s));
    ::close(stalled);
    ::close(garbage);
    EXPECT_EQ(found.size(), 1u);
}

// One peer's silent sockets take two places at most: the rest are closed at once, with a
// line at most once a second, and a good server from another source still gets in. All of loopback is
// one source, so the good server comes over IPv6.
TEST_F(ReverseListener, SilentSocketsOfOneSourceLeaveRoomForOtherServers)
{
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService"));
    std::vector<int> silent;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) // from 127.0.0.2 and 127.0.0.3: one source
        silent.push_back(connectRaw(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    EXPECT_TRUE(pumpUntil([&] {
        for (std::size_t i = 2; i < silent.size(); ++i)
            if (!closedByClient(silent[i]))
                return false;
        return true;
    }, 5s));
    EXPECT_FALSE(closedByClient(silent[0]));
    EXPECT_FALSE(closedByClient(silent[1]));

    fakeserver::FakeServer good(fakeServerOptions(true));
    good.dial({"::1", std::uint16_t(port), true});
    ASSERT_TRUE(foundCount(1));
    EXPECT_EQ(found[0].label, "::1");
    EXPECT_GE(loggedWith("Too many TLS set-ups under way from 127.0.0."), 1u);
    EXPECT_LE(loggedWith("Too many TLS set-ups under way from 127.0.0."), linesAllowedSince(began));
    for (const int fd : silent)
        ::close(fd);
}

// 40 sources with two silent handshakes each would take more than the 64 places: the
// sources that come last take the places of the oldest set-ups of sources that hold two,
// and so does a server from a source of its own, at once.
TEST_F(ReverseListenerOfManySources, SilentSourcesCannotKeepAServerOut)
{
    constexpr int kSources = 40;
    constexpr std::size_t kPlaces = 64;
    ASSERT_TRUE(addSources(kSources));
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService", ""));
    // One at a time, each heard by the client (its hello, or a close) before the next: a
    // flood would fill the listener's backlog and stretch the connects beyond the set-ups'
    // deadline.
    std::vector<int> silent;
    const auto began = std::chrono::steady_clock::now();
    for (int source = 1; source <= kSources; ++source) {
        for (int i = 0; i < 2; ++i) {
            silent.push_back(connectRaw(port, sourceAddress(source).c_str(), kListenerAddress));
            ASSERT_TRUE(heardFromClient(silent.back(), 5s)) << sourceAddress(source);
        }
    }
    const auto running = [&] {
        return std::size_t(std::count_if(silent.begin(), silent.end(), [](int fd) { return !closedByClient(fd); }));
    };
    EXPECT_EQ(running(), kPlaces);

    fakeserver::FakeServer good(fakeServerOptions(true));
    const auto started = std::chrono::steady_clock::now();
    good.dial({kListenerAddress, std::uint16_t(port), true});
    ASSERT_TRUE(foundCount(1, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(found[0].label, kListenerAddress);
    EXPECT_EQ(running(), kPlaces - 1);
    EXPECT_GE(loggedWith("Every TLS set-up place is taken"), 1u);
    EXPECT_LE(loggedWith("Every TLS set-up place is taken"), linesAllowedSince(began));
    for (const int fd : silent)
        ::close(fd);
}

// Out of descriptors, the listener cannot accept: it says so once, waits, and takes the
// servers that dialled meanwhile once descriptors are free again.
TEST_F(ReverseListener, AcceptsAgainOnceDescriptorsAreFree)
{
    startListening<ReverseLookupService>();
    ASSERT_TRUE(listening("ReverseLookupService"));
    constexpr int kPeers = 3;
    int peers[kPeers];
    for (int& peer : peers)
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = limit;
    lowered.rlim_cur = rlim_t(lowestFree); // no new descriptor can be had
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (const int peer : peers)
        connectRawFrom(peer, port, "127.0.0.1");
    const bool refused = pumpUntil([&] { return log.containsPart("for reverse socket accept"); });
    std::this_thread::sleep_for(1500ms); // a few more tries while descriptors are short
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_TRUE(refused);

    ASSERT_TRUE(foundCount(kPeers));
    EXPECT_EQ(loggedWith("Error 24 for reverse socket accept"), 1u);
    EXPECT_FALSE(log.contains("ReverseLookupService stopped"));
    for (const int peer : peers)
        ::close(peer);
}

TEST_F(ReverseListener, StopGivesUpASetUpUnderWay)
{
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService"));
    const int stalled = connectRaw(port);
    pollfd hello{stalled, POLLIN, 0};
    ASSERT_EQ(poll(&hello, 1, 10000), 1); // the client's handshake has begun
    services.front()->stop();
    EXPECT_TRUE(log.contains(wxLOG_Info, "SSLReverseLookupService stopped"));
    EXPECT_TRUE(closedByClient(stalled));
    ::close(stalled);
    EXPECT_TRUE(found.empty());
}

// A set-up that asks for a key password nobody answers (the main thread, which would, is the
// one stopping the listener) gives up when the listener stops.
TEST_F(ReverseListener, StopGivesUpASetUpWaitingForAKeyPassword)
{
    const auto key = certificates().dir / "reverse-unanswered.pem"; // a path no password is cached for
    std::filesystem::copy_file(certificates().clientEncrypted, key,
                               std::filesystem::copy_options::overwrite_existing);
    app.values["/General/SSLClientCert"] = wxString::FromUTF8(key.string());
    startListening<SSLReverseLookupService>();
    ASSERT_TRUE(listening("SSLReverseLookupService"));
    const int peer = connectRaw(port);
    ASSERT_TRUE(pumpUntil([&] { return log.containsPart("Password is required for Client Certificate"); }));

    services.front()->stop();
    EXPECT_TRUE(log.contains(wxLOG_Info, "SSLReverseLookupService stopped"));
    EXPECT_TRUE(closedByClient(peer));
    ::close(peer);
    EXPECT_TRUE(found.empty());
}

// The whole road: the settings switch the listeners on, the fake server dials, the manager
// makes the connection, and the client logs in.
class ReverseManager : public testing::TestWithParam<bool> {};

TEST_P(ReverseManager, DialledServerLogsIn)
{
    const bool tls = GetParam();
    CapturedLog log;
    MapApplication app;
    const std::int32_t port = freePort();
    app.values[tls ? "/General/SSLReverseLookup" : "/General/ReverseLookup"] = "true";
    app.values[tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort"] = wxString::Format("%d", port);
    app.values["/General/SSLCAFile"] = wxString::FromUTF8(certificates().caFile);
    bool shutDown = false;
    const auto onShutdown = [&](wxThreadEvent&) { shutDown = true; };
    wxTheApp->Bind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
    {
        ConnectionManager manager(&app, nullptr);
        auto options = fakeServerOptions(tls);
        options.dial = fakeserver::DialOptions{"127.0.0.1", std::uint16_t(port), tls};
        fakeserver::FakeServer server(options);
        std::shared_ptr<fakeserver::ServerConnection> connection;
        ASSERT_TRUE(pumpUntil([&] { return (connection = server.waitForConnection(0ms)) != nullptr; }));
        std::optional<fakeserver::LoginInfo> login;
        EXPECT_TRUE(pumpUntil([&] { return (login = connection->waitForLogin(0ms)).has_value(); }));
        EXPECT_TRUE(pumpUntil([&] { return manager.getServerSerial(1) == "reverse-serial"; }));

        postEvent(EVT_SHUTDOWN_LOOKUPS);
        EXPECT_TRUE(pumpUntil([&] { return shutDown; }));
        server.stop();
    }
    wxTheApp->Unbind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
    EXPECT_TRUE(log.contains(wxLOG_Info, tls ? "SSLReverseLookupService stopped" : "ReverseLookupService stopped"));
}

// Servers that dial in and log in, from loopback (one source) and from addresses of their
// own: at most 64 are connections at once and at most 16 of one source, logged in or not;
// the manager closes the others' sockets, logs that once, and still shuts down.
struct FloodCase {
    const char* name;
    int loopbackPeers;
    int ownSourcePeers; // each from an address of its own
    std::size_t connections;
    const char* refusal;
};

class ReverseManagerFlood : public ReverseListenerOfManySources, public testing::WithParamInterface<FloodCase> {};

TEST_P(ReverseManagerFlood, AnnouncedConnectionsStayWithinTheWholeAndTheSourcesShare)
{
    const FloodCase c = GetParam();
    ASSERT_TRUE(addSources(c.ownSourcePeers));
    app.values["/General/ReverseLookup"] = "true";
    bool shutDown = false;
    const auto onShutdown = [&](wxThreadEvent&) { shutDown = true; };
    wxTheApp->Bind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
    {
        ConnectionManager manager(&app, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return log.containsPart("ReverseLookupService listening on port"); }));
        auto options = fakeServerOptions(false);
        options.maxConnections = std::size_t(c.loopbackPeers + c.ownSourcePeers);
        fakeserver::FakeServer servers(options);
        std::vector<std::shared_ptr<fakeserver::ServerConnection>> peers;
        std::size_t most = 0;
        const auto began = std::chrono::steady_clock::now();
        const auto dialFrom = [&](const std::string& source, const char* destination) {
            peers.push_back(servers.dial({destination, std::uint16_t(port), false}, source));
            // Each logs in before the next dials, so that those admitted hold their place as
            // logged-in servers.
            pumpUntil([&] { return peers.back()->closed() || peers.back()->waitForLogin(0ms).has_value(); });
            most = std::max(most, manager.connectionCount());
        };
        for (int i = 1; i <= c.loopbackPeers; ++i)
            dialFrom("127.0.1." + std::to_string(i), "127.0.0.1");
        for (int i = 1; i <= c.ownSourcePeers; ++i)
            dialFrom(sourceAddress(i), kListenerAddress);
        const auto refused = [&] {
            return std::size_t(std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->closed(); }));
        };
        EXPECT_TRUE(pumpUntil([&] { return refused() == peers.size() - c.connections; }, 20s));
        EXPECT_TRUE(pumpUntil([&] {
            for (std::uint16_t id = 1; id <= c.connections; ++id) {
                if (manager.getServerSerial(id) != "reverse-serial")
                    return false;
            }
            return true;
        })) << "the admitted servers logged in";
        EXPECT_EQ(manager.connectionCount(), c.connections);
        EXPECT_LE(most, c.connections);
        // Refusals are written at most once a second, the rest counted.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        EXPECT_GE(loggedWith(c.refusal), 1u);
        EXPECT_LE(loggedWith("Announced server"), std::size_t(1 + seconds.count()));

        postEvent(EVT_SHUTDOWN_LOOKUPS);
        EXPECT_TRUE(pumpUntil([&] { return shutDown; }, 20s));
        servers.stop();
    }
    wxTheApp->Unbind(wxEVT_THREAD, onShutdown, EVT_APP_SHUTDOWN_COMPLETE);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ReverseManagerFlood,
    testing::Values(FloodCase{"OneSource", 24, 0, 16, "its source 127.0.0.0/8 holds 16 announced connections already"},
                    FloodCase{"ManySources", 0, 80, 64, "64 announced connections are open already"},
                    FloodCase{"OneFullSourceBesideOthers", 24, 10, 26, "its source 127.0.0.0/8 holds 16"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReverseManager, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

} // namespace
