// qnclient-sim finds the fake server without a configured list: by a reverse connection that
// the server dials, and by multicast DNS over a veth link in the test's network namespace;
// plain and TLS. Each time it logs in, lists the server's device and uses it. A server that
// dialled in takes the reverse-client commands like any other. Servers that dial in and never
// say hello are closed in time to let a real one in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "fakeserver/FakeServer.h"
#include "net/DnsDatagram.h"
#include "net/MdnsResponder.h"
#include "net/MulticastNamespace.h"

namespace {

const std::string kDevice = "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1";

struct Case {
    const char* name;
    bool multicast;
    bool tls;
};

class DiscoveryFixture : public BlackBoxTest {
protected:
    std::vector<std::string> tlsArgs() const
    {
        return {"--cert", dir.file("server.pem"), "--key", dir.file("server.key")};
    }

    // Uses the server's device and waits until the simulated host has exercised it.
    void useTheDevice()
    {
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); }, 30s))
            << client.log();
        EXPECT_EQ(control("USE,fakehost.1"), "OK");
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()), "exercise done"); })) << client.log();
        EXPECT_TRUE(contains(readFile(report()), "bulk-echo out=0x02 in=0x81 size=512 ok")) << readFile(report());
        EXPECT_EQ(control("STOP USING,fakehost.1"), "OK");
    }

    // qnclient-sim listening for servers on a free port, and the fake server dialling it there.
    void startDialledPair(bool tls)
    {
        port = freeLoopbackPort();
        if (tls) {
            ASSERT_TRUE(makeCertificates(dir, "127.0.0.1"));
        }
        std::string config = "[General]\n";
        config += tls ? "SSLReverseLookup=1\nSSLReverseLookupPort=" : "ReverseLookup=1\nReverseLookupPort=";
        config += std::to_string(port) + "\n";
        if (tls)
            config += "SSLCAFile=" + dir.file("ca.pem") + "\n";
        writeFile(client.configFile(), config);
        client.start();

        // The server dials until the client listens.
        std::vector<std::string> args{"--dial", "127.0.0.1:" + std::to_string(port), "--serial", "FAKE-R",
                                      "--device", kDevice};
        if (tls) {
            args.push_back("--dial-tls");
            const auto more = tlsArgs();
            args.insert(args.end(), more.begin(), more.end());
        }
        startFakeServer(args);
    }

    int port = 0; // where the client listens for servers that dial in

    // A link with addresses of its own: the listeners' wildcard addresses are those of the
    // configured families, and loopback alone configures none.
    nettest::MulticastNamespace network;
};

class Discovery : public DiscoveryFixture, public testing::WithParamInterface<Case> {};

} // namespace

TEST_P(Discovery, FindsTheServerLogsInAndUsesItsDevice)
{
    const Case c = GetParam();
    reportHost();
    ASSERT_EQ(network.failure(), "");
    std::unique_ptr<nettest::MdnsResponder> responder;

    if (c.multicast) {
        // The server listens on the far end of the link and the responder answers for it there.
        const std::string address = nettest::MulticastNamespace::responderAddress;
        std::vector<std::string> args{"--address", address, "--tcp-port", "0", "--serial", "FAKE-M",
                                      "--device", kDevice};
        if (c.tls) {
            ASSERT_TRUE(makeCertificates(dir, address));
            args.insert(args.end(), {"--tls-port", "0"});
            const auto more = tlsArgs();
            args.insert(args.end(), more.begin(), more.end());
        }
        const int serverPort = startListeningFakeServer(args, c.tls ? "tls" : "tcp");
        ASSERT_NE(serverPort, 0);
        const std::string instance = c.tls ? "Fake._ssl_qnusb._tcp.local." : "Fake._qnusb._tcp.local.";
        nettest::DnsDatagram answer(0, 4);
        answer.record(instance.substr(instance.find('.') + 1), nettest::kDnsPtr, nettest::DnsDatagram::nameBytes(instance))
            .record(instance, nettest::kDnsSrv, nettest::DnsDatagram::srvData(std::uint16_t(serverPort)))
            .record("fake.local.", nettest::kDnsA, {10, 77, 0, 2})
            .record(instance, nettest::kDnsTxt, nettest::DnsDatagram::txtData("FAKE-M"));
        responder = std::make_unique<nettest::MdnsResponder>(nettest::MulticastNamespace::responderDevice, address,
                                                             std::vector<nettest::DnsDatagram::Bytes>{answer.data()});
        std::string config = "[General]\nAutoFind=1\nBonjourLookupTimeout=2\n";
        if (c.tls)
            config += "SSLCAFile=" + dir.file("ca.pem") + "\n";
        writeFile(client.configFile(), config);
        client.start({});
        useTheDevice();
        EXPECT_FALSE(responder->queries().empty());
        return;
    }

    startDialledPair(c.tls);
    useTheDevice();
    // The listener's own lines reach the client's log, the last one as the client ends.
    const std::string listener = c.tls ? ":SSLReverseLookupService" : ":ReverseLookupService";
    EXPECT_TRUE(client.logged(listener + " listening on port " + std::to_string(port))) << client.log();
    client.stop();
    EXPECT_TRUE(contains(client.log(), listener + " stopped")) << client.log();
}

INSTANTIATE_TEST_SUITE_P(Ways, Discovery,
                         testing::Values(Case{"Reverse", false, false}, Case{"ReverseTls", false, true},
                                         Case{"MulticastDns", true, false}, Case{"MulticastDnsTls", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each command reaches the server that dialled in, named by its serial; LIST REVERSE answers
// with the server's list as it stands after the requests before it.
TEST_F(DiscoveryFixture, ADialledServerTakesTheReverseClientCommands)
{
    ASSERT_EQ(network.failure(), "");
    startDialledPair(false);
    ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); }, 30s)) << client.log();
    const std::pair<std::string, std::string> cases[] = {
        {"LIST REVERSE,FAKE-R", ""},
        {"ADD REVERSE,FAKE-R,10.0.0.5", "OK"},
        {"ADD REVERSE,FAKE-R,[::1]:7572", "OK"},
        {"LIST REVERSE,FAKE-R", "10.0.0.5:7573,[::1]:7572"},
        {"REMOVE REVERSE,FAKE-R,10.0.0.5:7573", "OK"},
        {"LIST REVERSE,FAKE-R", "[::1]:7572"},
    };
    for (const auto& [request, answer] : cases)
        EXPECT_EQ(control(request), answer) << request;
}

// Peers that dial in, answer pings and never say hello take every place of their source
// (all of loopback): each is closed 20 seconds after it came, and then a real server from
// that source that keeps dialling gets in.
TEST_F(DiscoveryFixture, ServersThatNeverSayHelloAreClosedAndLetARealOneIn)
{
    constexpr std::size_t kSilent = 16; // as many as one source may hold
    ASSERT_EQ(network.failure(), "");
    port = freeLoopbackPort();
    writeFile(client.configFile(), "[General]\nReverseLookup=1\nReverseLookupPort=" + std::to_string(port) + "\n");
    client.start();
    ASSERT_TRUE(client.logged("ReverseLookupService listening on port " + std::to_string(port))) << client.log();

    fakeserver::FakeServerOptions options;
    options.behaviour.helloOnLogin = false;
    fakeserver::FakeServer silent(options);
    std::vector<std::shared_ptr<fakeserver::ServerConnection>> peers;
    const auto dialled = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kSilent; ++i) // each from an address of its own, or it would be a duplicate
        peers.push_back(silent.dial({"127.0.0.1", std::uint16_t(port), false}, "127.0.0." + std::to_string(10 + i)));
    for (const auto& peer : peers)
        ASSERT_TRUE(peer->waitForLogin(10s)) << client.log();

    startFakeServer({"--dial", "127.0.0.1:" + std::to_string(port), "--serial", "FAKE-R", "--device", kDevice});
    EXPECT_TRUE(client.logged("its source 127.0.0.0/8 holds 16 announced connections already")) << client.log();
    EXPECT_FALSE(contains(control("LIST"), "Loopback (fakehost.1)"));

    for (const auto& peer : peers)
        EXPECT_TRUE(peer->waitUntilClosed(25s)) << client.log();
    const auto closed = std::chrono::steady_clock::now() - dialled;
    EXPECT_GE(closed, 19s);
    EXPECT_LE(closed, 24s);
    EXPECT_TRUE(contains(client.log(), "sent no hello within 20 seconds, shutting down connection")) << client.log();
    EXPECT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); }, 10s)) << client.log();
}
