// 200 servers that dial the client's reverse port and log in, each with a serial of its own,
// from three sources: the client keeps at most 16 of one source and 64 in all, logs one
// refusal line for each source's burst, answers root at once meanwhile, and a server from a
// fourth source still gets in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "ControlChannel.h"
#include "fakeserver/FakeServer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPerSource = 16;

// Two sources of one address each beside loopback, whose peers take addresses 127.0.2.x, and
// the fourth source's address.
const std::string kSourceB = "10.79.0.1";
const std::string kSourceC = "10.79.0.2";
const std::string kSourceD = "10.79.0.3";

struct Case {
    const char* name;
    bool tls;
};

// One dialled peer: a fake server of its own, so that its hello carries its own serial.
struct Peer {
    std::string source;
    std::unique_ptr<fakeserver::FakeServer> server;
    std::shared_ptr<fakeserver::ServerConnection> connection;
};

class AnnouncedFlood : public BlackBoxTest, public testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        for (const std::string& address : {kSourceB, kSourceC, kSourceD})
            ASSERT_EQ(std::system(("ip link set lo up && ip addr replace " + address + "/32 dev lo").c_str()), 0);
        port = freeLoopbackPort();
        std::string config = "[General]\n";
        if (GetParam().tls) {
            ASSERT_TRUE(makeCertificates(dir, "127.0.0.1"));
            config += "SSLReverseLookup=1\nSSLReverseLookupPort=" + std::to_string(port) +
                      "\nSSLCAFile=" + dir.file("ca.pem") + "\n";
        } else {
            config += "ReverseLookup=1\nReverseLookupPort=" + std::to_string(port) + "\n";
        }
        // A peer that hangs up is dropped within seconds, so that one source can reconnect often.
        config += "[Transport]\nPingInterval=1\nPingTimeout=2\n";
        writeFile(client.configFile(), config);
        client.start();
        ASSERT_TRUE(client.logged("ReverseLookupService listening on port " + std::to_string(port))) << client.log();
    }

    // Dials from `source` and waits until the client has logged the peer in or closed it; a
    // closed peer's server ends at once.
    Peer& dial(const std::string& source, const std::string& serial, const std::string& name = "Flood Hub")
    {
        fakeserver::FakeServerOptions options;
        options.behaviour.hello.serial = serial;
        options.behaviour.hello.name = name;
        if (GetParam().tls)
            options.tls = fakeserver::TlsOptions{dir.file("server.pem"), dir.file("server.key")};
        Peer& peer = peers.emplace_back(Peer{source, std::make_unique<fakeserver::FakeServer>(options), nullptr});
        peer.connection = peer.server->dial({"127.0.0.1", std::uint16_t(port), GetParam().tls}, source);
        waitUntil([&] { return peer.connection->closed() || peer.connection->waitForLogin(0ms).has_value(); }, 10s);
        if (peer.connection->closed())
            peer.server.reset();
        return peer;
    }

    // The peers the client keeps, by source.
    std::map<std::string, std::size_t> kept() const
    {
        std::map<std::string, std::size_t> bySource;
        for (const Peer& peer : peers)
            bySource[peer.source.starts_with("127.") ? "loopback" : peer.source] += peer.connection->closed() ? 0 : 1;
        return bySource;
    }

    std::size_t refusalLines() const
    {
        const std::string log = client.log();
        std::size_t count = 0;
        for (auto at = log.find("Announced server "); at != std::string::npos; at = log.find("Announced server ", at + 1))
            ++count;
        return count;
    }

    int port = 0;
    std::vector<Peer> peers;
};

} // namespace

TEST_P(AnnouncedFlood, KeepsEachSourcesShareAndLetsAFourthSourceIn)
{
    // One source after the other, each a burst of refusals once its share is full.
    int serial = 0;
    const auto began = Clock::now();
    const auto flood = [&](int count, const std::function<std::string(int)>& source) {
        for (int i = 1; i <= count; ++i)
            dial(source(i), "FLOOD-" + std::to_string(++serial));
    };
    flood(70, [](int i) { return "127.0.2." + std::to_string(i); });
    flood(65, [](int) { return kSourceB; });
    flood(65, [](int) { return kSourceC; });
    ASSERT_EQ(peers.size(), 200u);

    const auto kept = this->kept();
    std::size_t all = 0;
    for (const auto& [source, count] : kept) {
        EXPECT_LE(count, kPerSource) << source;
        all += count;
    }
    EXPECT_LE(all, 64u);
    EXPECT_EQ(kept.at("loopback"), kPerSource) << "loopback peers each have an address of their own";
    // Refusals are written at most once a second, the rest counted.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
    EXPECT_GE(refusalLines(), 1u) << client.log();
    EXPECT_LE(refusalLines(), std::size_t(1 + seconds.count())) << client.log();
    EXPECT_TRUE(contains(client.log(), "its source 127.0.0.0/8 holds 16 announced connections already")) << client.log();

    auto asked = Clock::now();
    EXPECT_EQ(rawSocketRequest("VERSION", true), "6.0.2");
    EXPECT_EQ(rawSocketRequest("MANUAL HUB ADD,127.0.0.1:9", true), "OK");
    EXPECT_LT(Clock::now() - asked, 2s);

    Peer& fourth = dial(kSourceD, "FOURTH", "Fourth Hub");
    EXPECT_TRUE(fourth.connection->waitForLogin(0ms).has_value()) << client.log();
    EXPECT_FALSE(fourth.connection->waitUntilClosed(2s)) << client.log();
    EXPECT_TRUE(waitUntil([&] { return contains(control("SERVER INFO,fourth hub"), "STATE: Logged in"); }, 10s))
        << client.log();
}

INSTANTIATE_TEST_SUITE_P(ReversePorts, AnnouncedFlood, testing::Values(Case{"Plain", false}, Case{"Tls", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

namespace {

std::size_t linesWith(const std::string& log, const std::string& text)
{
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

} // namespace

// One source that dials in again and again for 10 seconds, each time logging in, sending a
// message too short for its type and hanging up (the client drops each at its ping time-out):
// it meets the limits its last connection left, so each kind of line is written at most about
// once a second, the rest counted.
TEST_P(AnnouncedFlood, ASourceThatReconnectsMeetsTheLimitsItLeft)
{
    fakeserver::FakeServerOptions options;
    options.behaviour.hello.name = "Reconnecting Hub";
    options.behaviour.afterHello = {{16, 1, 1}}; // a device state of one byte
    constexpr std::uint8_t kClientReady = 9;
    if (GetParam().tls)
        options.tls = fakeserver::TlsOptions{dir.file("server.pem"), dir.file("server.key")};
    fakeserver::FakeServer server(options);
    const auto began = Clock::now();
    int connections = 0;
    while (Clock::now() - began < 10s) {
        auto connection = server.dial({"127.0.0.1", std::uint16_t(port), GetParam().tls}, kSourceB);
        // The client is ready once it has taken the hello, so the connection counts as its
        // server's.
        if (connection->log().waitFor(kClientReady, 5s))
            ++connections;
        connection->close();
        connection->waitUntilClosed(5s);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    // Each connection would have written a line of each kind with limits of its own.
    ASSERT_GE(connections, 20) << client.log();
    // The lines of the last connection come after its close.
    ASSERT_TRUE(waitUntil([&] { return client.log().find("more left out") != std::string::npos; }, 15s))
        << client.log();
    const std::string log = client.log();
    for (const char* kind :
         {"remotely disconnected", "Message MSG_DEVICE_STATE on connection", "Server ping timeout"}) {
        EXPECT_GE(linesWith(log, kind), 1u) << kind;
        EXPECT_LE(linesWith(log, kind), std::size_t(seconds + 2)) << kind << "\n" << log;
    }
    EXPECT_GE(linesWith(log, "Connection ends from 10.79.0.1: "), 1u) << log;
}
