// Settings changed while qnclient-sim runs, as a user changes them with -t: each takes effect
// at once. The reverse listener and multicast DNS discovery are switched on and off, a device's
// nickname reaches the fake server and comes back in the list, the log is cleared, and Debug
// Mode wants exactly one server and leaves its private file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BlackBoxTest.h"
#include "net/DnsDatagram.h"
#include "net/MdnsResponder.h"
#include "net/MulticastNamespace.h"

namespace fs = std::filesystem;

namespace {

// The one device every fake server in these tests offers; LIST shows it by product, "Loopback",
// with the server's host name and this address, as in "Loopback (fakehost.1)".
const std::string kDevice = "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1";
// The fixed path where Debug Mode leaves its file; the Debug Mode test plants a symbolic link here
// before the client runs.
const std::string kDebugFile = "/tmp/quorlan_driver.log";

bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

class Settings : public BlackBoxTest {
protected:
    // A fake server listening on loopback with the loopback device; returns its "host:port".
    std::string startServer(const std::string& serial, const std::string& hostname = "fakehost")
    {
        // Port 0 lets the fake server pick a free port, which startListeningFakeServer returns.
        const int port =
            startListeningFakeServer({"--tcp-port", "0", "--serial", serial, "--hostname", hostname, "--device", kDevice});
        return "127.0.0.1:" + std::to_string(port);
    }

    // An empty `config` leaves whatever stands at the configuration path.
    void startClient(const std::string& config, const std::vector<std::string>& switches = {})
    {
        // Written before start so that the client reads it at start-up.
        if (!config.empty())
            writeFile(client.configFile(), config);
        client.start(switches);
        // The client takes -t commands only after it logs kControlReady, so every test waits for
        // this line before its first control call.
        ASSERT_TRUE(client.logged(kControlReady)) << client.log();
    }

    bool listed(const std::string& text)
    {
        // LIST is polled because a device appears only after the client has reached its server and
        // received the device list; 30 s leaves room for the dials.
        return waitUntil([&] { return contains(control("LIST"), text); }, 30s);
    }
};

TEST_F(Settings, ReverseSwitchesTheListenerWhileTheClientRuns)
{
    nettest::MulticastNamespace network;
    // An empty failure text means the namespace was set up; anything else stops the test here.
    ASSERT_EQ(network.failure(), "");
    const int port = freeLoopbackPort();
    startClient("[General]\nReverseLookupPort=" + std::to_string(port) + "\n", {"-e"});
    // The configuration names the port, but nothing may listen on it before REVERSE.
    EXPECT_FALSE(accepts(port));

    // The server dials until the client listens.
    startFakeServer({"--dial", "127.0.0.1:" + std::to_string(port), "--serial", "FAKE-R", "--device", kDevice});
    EXPECT_EQ(control("REVERSE"), "OK");
    EXPECT_TRUE(listed("Loopback (fakehost.1)")) << client.log();
    // The last field differs from the expected answer (0 here, 1 below), so the answer matches
    // only when the stored setting itself was changed.
    EXPECT_EQ(control("CONFIG_READ_BOOL,/General/ReverseLookup,0"), "TRUE");

    EXPECT_EQ(control("REVERSE OFF"), "OK");
    // Polled because the listener may still be closing when REVERSE OFF has answered OK.
    EXPECT_TRUE(waitUntil([&] { return !accepts(port); })) << client.log();
    EXPECT_TRUE(client.logged(":ReverseLookupService stopped")) << client.log();
    EXPECT_EQ(control("CONFIG_READ_BOOL,/General/ReverseLookup,1"), "FALSE");
}

TEST_F(Settings, AutofindStartsMulticastDiscoveryWhileTheClientRuns)
{
    nettest::MulticastNamespace network;
    ASSERT_EQ(network.failure(), "");
    const std::string address = nettest::MulticastNamespace::responderAddress;
    const int port =
        startListeningFakeServer({"--address", address, "--tcp-port", "0", "--serial", "FAKE-M", "--device", kDevice});
    // Port 0 means the fake server did not start listening.
    ASSERT_NE(port, 0);
    const std::string instance = "Fake._qnusb._tcp.local.";
    nettest::DnsDatagram answer(0, 4);
    // Four records: the service type points to the instance, the instance to the server's port, a
    // host name to an address, and the instance's text record carries the serial FAKE-M.
    answer.record("_qnusb._tcp.local.", nettest::kDnsPtr, nettest::DnsDatagram::nameBytes(instance))
        .record(instance, nettest::kDnsSrv, nettest::DnsDatagram::srvData(std::uint16_t(port)))
        .record("fake.local.", nettest::kDnsA, {10, 77, 0, 2})
        .record(instance, nettest::kDnsTxt, nettest::DnsDatagram::txtData("FAKE-M"));
    nettest::MdnsResponder responder(nettest::MulticastNamespace::responderDevice, address,
                                     std::vector<nettest::DnsDatagram::Bytes>{answer.data()});

    // Switch e leaves discovery off until AUTOFIND turns it on.
    startClient("[General]\nBonjourLookupTimeout=2\n", {"-e"});
    EXPECT_EQ(control("AUTOFIND"), "OK");
    EXPECT_TRUE(listed("Loopback (fakehost.1)")) << client.log();
    // Queries seen by the responder show that the device was found through multicast discovery.
    EXPECT_FALSE(responder.queries().empty());
    EXPECT_EQ(control("CONFIG_READ_BOOL,/General/AutoFind,0"), "TRUE");
}

TEST_F(Settings, RenamedDeviceIsListedUnderItsNickname)
{
    const std::string hub = startServer("FAKE-1");
    startClient("[Settings]\nManualHubs=" + hub + "\n", {"-e"});
    ASSERT_TRUE(listed("Loopback (fakehost.1)")) << client.log();
    // The nickname replaces the product name in LIST while the address part stays.
    EXPECT_EQ(control("DEVICE RENAME,fakehost.1,Desk"), "OK");
    EXPECT_TRUE(listed("Desk (fakehost.1)")) << control("LIST");
}

TEST_F(Settings, ClearLogLeavesOnlyItsFirstLine)
{
    startClient("[General]\n", {"-e"});
    EXPECT_EQ(control("CLEAR LOG"), "OK");
    // Polled until the log has exactly one line end and that line holds "Log Started", i.e. the
    // log was emptied and restarted.
    EXPECT_TRUE(waitUntil([&] {
        const std::string text = client.log();
        return contains(text, "Log Started") && std::count(text.begin(), text.end(), '\n') == 1;
    })) << client.log();
}

TEST_F(Settings, AConfigurationFileThatCannotBeReadIsLeftAloneAndWritesFail)
{
    // A directory at the configuration path cannot be read as a file; startClient gets an empty
    // text below so nothing is written over it.
    fs::create_directory(client.configFile());
    startClient("", {"-e"});
    EXPECT_TRUE(client.logged("Cannot read config at " + client.configFile())) << client.log();
    // Each write form (string, bool, int) must answer FAILED, and the directory must still stand
    // afterwards.
    EXPECT_EQ(control("CONFIG_WRITE_STRING,/General/ClientId,desk"), "FAILED");
    EXPECT_EQ(control("CONFIG_WRITE_BOOL,/General/AutoFind,1"), "FAILED");
    EXPECT_EQ(control("CONFIG_WRITE_INT,/General/Count,4,0"), "FAILED");
    EXPECT_TRUE(fs::is_directory(client.configFile()));
}

// Debug Mode reads the system log; the test's mount namespace gives it a log of its own.
TEST_F(Settings, DebugModeWantsExactlyOneServerAndLeavesAPrivateFile)
{
    // A tmpfs over /var/log hides the machine's system log, so Debug Mode reads only the syslog
    // written below.
    ASSERT_EQ(mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755"), 0);
    writeFile("/var/log/syslog", "Dec 16 02:00:00 host kernel: unrelated\n");
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep\n");
    // The link points at victim; the checks below expect a regular file at kDebugFile afterwards
    // and victim still holding "keep\n".
    fs::create_symlink(victim, kDebugFile);
    // The same event command is sent at each stage; only the number of servers changes the
    // client's reaction.
    const std::string request = "EVT,<DebugModeRequest eventId=\"5\"/>";

    startClient("[General]\n", {"-e"});
    EXPECT_EQ(control(request), "OK");
    // With no server yet, the request is refused.
    EXPECT_TRUE(client.logged("Please connect to a server before using Debug Mode")) << client.log();

    EXPECT_EQ(control("MANUAL HUB ADD," + startServer("FAKE-1")), "OK");
    ASSERT_TRUE(listed("Loopback (fakehost.1)")) << client.log();
    EXPECT_EQ(control(request), "OK");
    EXPECT_TRUE(client.logged("Would you like to use Debug Mode? -> defaulting to YES")) << client.log();
    EXPECT_EQ(control(request), "OK");
    EXPECT_TRUE(client.logged("Debugging information can be found on this machine in " + kDebugFile)) << client.log();
    // lstat and not stat, so that a link left at the path is seen as a link rather than as its
    // target.
    struct stat status {};
    ASSERT_EQ(lstat(kDebugFile.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask 07777 keeps the permission bits along with set-user-ID, set-group-ID and sticky, so
    // none of them may be set beyond 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(kDebugFile), ""); // this client's driver marks no lines
    EXPECT_EQ(readFile(victim), "keep\n");

    // A second server with its own host name; with two servers the request is refused again.
    EXPECT_EQ(control("MANUAL HUB ADD," + startServer("FAKE-2", "otherhost")), "OK");
    ASSERT_TRUE(listed("Loopback (otherhost.1)")) << client.log();
    EXPECT_EQ(control(request), "OK");
    EXPECT_TRUE(client.logged("Please connect to only *one* server before using Debug Mode")) << client.log();
}

} // namespace
