// qnclient-sim reaches the fake server by its rendezvous address alone: it registers with the
// rendezvous server, punches a path to the server in the role the server leaves it, logs in
// over ENet on that path, plain and TLS, and uses the server's device. The client, the
// rendezvous server and the fake server each have an address of their own on the test
// namespace's loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "RendezvousAddresses.h"

namespace {

const std::string rendezvousServer = RENDEZVOUS_SERVER_PATH;
const std::string kDevice = "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1";

// The client registers from the first address it finds, so it is added first.
const std::string kClientAddress = "10.9.0.1";
const std::string& kServerAddress = kRendezvousServerAddress;

const std::string kWrongPin = "5N2DmB";
const std::string kUnknownId = "FkdaeciwaQbsC9WHK9caAJ";

// The value of `key` in the configuration file's text, "" when it is not there.
std::string configValue(const std::string& config, const std::string& key)
{
    const auto at = config.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    const auto start = at + key.size() + 2;
    return config.substr(start, config.find('\n', start) - start);
}

class Rendezvous : public BlackBoxTest {
protected:
    void SetUp() override
    {
        for (const std::string& address : {kClientAddress, kRendezvousAddress, kServerAddress})
            ASSERT_EQ(std::system(("ip addr replace " + address + "/32 dev lo").c_str()), 0);
        const ClientProcess& rendezvous =
            startPeer({rendezvousServer, kRendezvousAddress + ":" + kRendezvousPort});
        ASSERT_TRUE(waitUntil([&] { return contains(rendezvous.out(), "rendezvous server on"); }))
            << rendezvous.err();
    }

    void startServer(const std::string& role, bool tls)
    {
        std::vector<std::string> args{"--address", kServerAddress, "--rendezvous",
                                      kRendezvousAddress + ":" + kRendezvousPort, "--identity", kServerId,
                                      "--pin", kServerPin, "--role", role, "--name", "Tuvori Hub", "--device", kDevice};
        if (tls)
            args.insert(args.end(), {"--cert", dir.file("server.pem"), "--key", dir.file("server.key")});
        const ClientProcess& server = startFakeServer(args);
        ASSERT_TRUE(waitUntil([&] { return contains(server.out(), "rendezvous "); })) << server.err();
    }

    void startClient(const std::string& hubs, const std::string& general = "")
    {
        if (!fileExists(config()))
            writeFile(config(), "[General]\n" + general + "[Transport]\nTuvoriHostname=" + kRendezvousAddress +
                                    "\nTuvoriPort=" + kRendezvousPort + "\n[Settings]\nManualHubs=" + hubs + "\n");
        client.start({});
    }

    std::string config() const { return client.configFile(); }
};

struct Case {
    const char* name;
    const char* serverRole;
    bool tls;
};

class RendezvousPath : public Rendezvous, public testing::WithParamInterface<Case> {};

} // namespace

TEST_P(RendezvousPath, ReachesTheServerByItsAddressLogsInAndUsesItsDevice)
{
    const Case c = GetParam();
    reportHost();
    if (c.tls) {
        ASSERT_TRUE(makeCertificates(dir, "tuvori-hub"));
    }
    startServer(c.serverRole, c.tls);
    startClient(kServerId + "-" + kServerPin, c.tls ? "SSLCAFile=" + dir.file("ca.pem") + "\n" : "");

    ASSERT_TRUE(waitUntil([&] { return contains(control("SERVER INFO,tuvori hub"), "STATE: Logged in"); }, 30s))
        << client.log();
    // The server's address with its pin is for root and the service's user; anyone else
    // sees the server's identity alone.
    EXPECT_TRUE(contains(control("SERVER INFO,tuvori hub"), "\nTUVORI: " + kServerId + "-" + kServerPin));
    const std::string unprivileged = controlResult("SERVER INFO,tuvori hub", "65534").out;
    EXPECT_TRUE(contains(unprivileged, "\nTUVORI: " + kServerId)) << unprivileged;
    EXPECT_FALSE(contains(unprivileged, kServerPin)) << unprivileged;
    EXPECT_TRUE(contains(controlResult("GET CLIENT STATE", "65534").out, " tuvoriPin=\"\" "));
    EXPECT_FALSE(contains(control("GET CLIENT STATE"), " tuvoriPin=\"\" "));
    ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); })) << client.log();
    EXPECT_EQ(control("USE,fakehost.1"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()), "exercise done"); })) << client.log();
    EXPECT_TRUE(contains(readFile(report()), "bulk-echo out=0x02 in=0x81 size=512 ok")) << readFile(report());
    EXPECT_EQ(control("STOP USING,fakehost.1"), "OK");
}

INSTANTIATE_TEST_SUITE_P(Roles, RendezvousPath,
                         testing::Values(Case{"ServerWaitsPlain", "waits", false}, Case{"ServerWaitsTls", "waits", true},
                                         Case{"ServerConnectsPlain", "connects", false},
                                         Case{"ServerConnectsTls", "connects", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rendezvous, DropsOnlyTheAddressRefusedForItsPinAndKeepsItsOwnIdentity)
{
    startServer("waits", false);
    // No server is registered under the second identity: the rendezvous server leaves that
    // request unanswered and the address stays.
    const std::string refused = kServerId + "-" + kWrongPin;
    const std::string unknown = kUnknownId + "-" + kServerPin;
    startClient(refused + "," + unknown);

    ASSERT_TRUE(waitUntil([&] { return configValue(readFile(config()), "ManualHubs") == unknown; }, 30s))
        << readFile(config()) << client.log();
    const std::string identity = configValue(readFile(config()), "TuvoriId");
    const std::string pin = configValue(readFile(config()), "TuvoriPin");
    EXPECT_FALSE(identity.empty());
    EXPECT_FALSE(pin.empty());

    client.stop();
    // Lines of the client's other threads reach the log file by the time it has ended.
    EXPECT_TRUE(contains(client.log(), refused + " is no longer a valid Tuvori address, removing..."))
        << client.log();
    startClient("");
    ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "available devices"); })) << client.log();
    EXPECT_EQ(configValue(readFile(config()), "TuvoriId"), identity);
    EXPECT_EQ(configValue(readFile(config()), "TuvoriPin"), pin);
}
