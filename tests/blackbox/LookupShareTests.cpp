// A name service that never answers and 40 servers by name that ordinary local users added:
// their look-ups hold only the users' share of the look-up places, so a server by a name that
// root adds, and the rendezvous server by its name, are each reached in time.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "ControlChannel.h"
#include "RendezvousAddresses.h"
#include "net/SilentNameService.h"

namespace {

using nettest::SilentNameService;
using Clock = std::chrono::steady_clock;

const std::string kDevice = "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1";

class SharedLookUps : public BlackBoxTest {
protected:
    // The names root's servers go by, in this mount namespace's /etc/hosts.
    bool nameTheServers()
    {
        writeFile(dir.file("hosts"), "127.0.0.1 localhost\n127.0.0.1 root-hub.example\n" + kRendezvousAddress +
                                         " rendezvous.example\n");
        return mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    }
};

} // namespace

// The rendezvous service looks its server up anew each round (every 9 seconds) until the
// server it wants is logged in; the fake server behind the rendezvous address registers only
// once the users' look-ups hold their places, so that a round's look-up has to find one.
TEST_F(SharedLookUps, RootsServerAndTheRendezvousServerAreReachedWhileUsersNamesHang)
{
    const SilentNameService nameService(5);
    ASSERT_TRUE(nameService.ready());
    ASSERT_TRUE(nameTheServers());
    for (const std::string& address : {kRendezvousAddress, kRendezvousServerAddress})
        ASSERT_EQ(std::system(("ip addr replace " + address + "/32 dev lo").c_str()), 0);
    const ClientProcess& rendezvous = startPeer({RENDEZVOUS_SERVER_PATH, kRendezvousAddress + ":" + kRendezvousPort});
    ASSERT_TRUE(waitUntil([&] { return contains(rendezvous.out(), "rendezvous server on"); })) << rendezvous.err();
    const int port = startListeningFakeServer({"--tcp-port", "0", "--name", "Root Hub", "--device", kDevice});
    ASSERT_NE(port, 0);
    writeFile(client.configFile(), "[General]\nAutoRefreshLookupPeriod=5\n[Transport]\nTuvoriHostname="
                                   "rendezvous.example\nTuvoriPort=" + kRendezvousPort +
                                       "\n[Settings]\nManualHubs=" + kServerId + "-" + kServerPin + "\n");
    client.start();
    ASSERT_TRUE(client.logged(kControlReady, 30s)) << client.log();
    // The socket is bound on a thread of its own, maybe after that line.
    ASSERT_TRUE(waitUntil([] { return rawSocketRequest("VERSION", true) == "6.0.2"; })) << client.log();

    // Five users of eight each: the list keeps the first four users' 32.
    for (unsigned uid = 1001; uid <= 1005; ++uid) {
        std::vector<std::string> adds;
        for (int number = 0; number < 8; ++number)
            adds.push_back("MANUAL HUB ADD,slow-" + std::to_string(uid) + "-" + std::to_string(number) + ".example:7575");
        ASSERT_TRUE(answersAs(uid, adds));
    }
    ASSERT_TRUE(nameService.queried(10s));
    ASSERT_TRUE(client.logged("look-ups of servers that users added are under way already")) << client.log();

    const ClientProcess& tuvoriHub =
        startFakeServer({"--address", kRendezvousServerAddress, "--rendezvous", kRendezvousAddress + ":" + kRendezvousPort,
                         "--identity", kServerId, "--pin", kServerPin, "--role", "waits", "--name", "Tuvori Hub"});
    ASSERT_TRUE(waitUntil([&] { return contains(tuvoriHub.out(), "rendezvous "); })) << tuvoriHub.err();
    const auto registered = Clock::now();
    EXPECT_EQ(control("MANUAL HUB ADD,root-hub.example:" + std::to_string(port)), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(control("SERVER INFO,root hub"), "STATE: Logged in"); }, 10s))
        << client.log();
    // Within the round that begins after the registration, and the time of its attempt.
    EXPECT_TRUE(waitUntil([&] { return contains(control("SERVER INFO,tuvori hub"), "STATE: Logged in"); }, 20s))
        << client.log();
    EXPECT_LT(Clock::now() - registered, 20s);
    EXPECT_FALSE(contains(client.log(), " look-ups are under way already")) << "an administrator's look-up was refused";
}
