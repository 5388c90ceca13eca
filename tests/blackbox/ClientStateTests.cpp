// GET CLIENT STATE from qnclient-sim as a user asks for it: the whole document for a fake
// server with its devices, the root alone without servers, and server texts that XML cannot
// carry as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "BlackBoxTest.h"

namespace {

// The client in UTC, with the given fake server and nothing else configured.
class ClientState : public BlackBoxTest {
protected:
    // Set before the client starts, so the client started later runs in UTC too, the zone in which
    // utcSeconds reads connectedTime.
    void SetUp() override { setenv("TZ", "UTC", 1); }

    // Port 0 lets the fake server pick a free port. startListeningFakeServer returns the port it
    // printed, or 0 when it printed none, which fails the test here.
    void startServer(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--tcp-port", "0"});
        port = startListeningFakeServer(arguments);
        ASSERT_NE(port, 0);
    }

    // With no server started, port stays 0 and ManualHubs is written empty, so the client has no
    // server to reach. A non-empty shownDevice is text to wait for in LIST, so the devices have
    // arrived before the state is asked for.
    void startClient(const std::string& shownDevice = "")
    {
        const std::string hubs = port != 0 ? "127.0.0.1:" + std::to_string(port) : "";
        writeFile(client.configFile(), "[Settings]\nManualHubs=" + hubs + "\n");
        client.start();
        ASSERT_TRUE(client.logged(kControlReady)) << client.log();
        if (!shownDevice.empty()) {
            ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), shownDevice); })) << client.log();
        }
    }

    int port = 0;
};

// Takes the value of `name` out of `document`, leaving `name=""`.
std::string takeAttribute(std::string& document, const std::string& name)
{
    const std::string start = " " + name + "=\"";
    const auto begin = document.find(start);
    if (begin == std::string::npos)
        return "<none>";
    const auto valueBegin = begin + start.size();
    const auto end = document.find('"', valueBegin);
    const std::string value = document.substr(valueBegin, end - valueBegin);
    document.erase(valueBegin, end - valueBegin);
    return value;
}

// timegm reads the fields as UTC, whatever the local zone. Text that does not fit the pattern
// gives -1, which is below any `before` and so fails the range check.
std::time_t utcSeconds(const std::string& text)
{
    std::tm fields {};
    if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields) == nullptr)
        return -1;
    return timegm(&fields);
}

} // namespace

// Device 3 is a hub and has no element in the expected document.
TEST_F(ClientState, IsTheWholeDocumentOfTheServerAndItsDevicesWithoutHubs)
{
    startServer({"--name", "Bench Hub", "--serial", "FAKE-1", "--device",
                 "address=1,vid=1d6b,pid=0104,vendor=Acme,product=Loopback,serial=L-1,nickname=Left", "--device",
                 "address=2,vid=1d6b,pid=0105,kind=hid-interrupt,speed=full,product=Keys", "--device",
                 "address=3,vid=1d6b,pid=0002,kind=hub,product=Hub"});
    // connectedTime has whole-second resolution, so time() read before the client starts and after
    // the answer bounds it.
    const std::time_t before = std::time(nullptr);
    startClient("Keys (fakehost.2)");
    // Set after the devices arrived, so that the client does not use the device by itself.
    ASSERT_EQ(control("CONFIG_WRITE_STRING,/AutoShare/FAKE-1.260.7531.1,1"), "OK");

    std::string document = control("GET CLIENT STATE");
    const std::time_t after = std::time(nullptr);
    // connectedTime and port change from run to run, so they are checked on their own and emptied
    // before the whole document is compared.
    const std::time_t connected = utcSeconds(takeAttribute(document, "connectedTime"));
    EXPECT_GE(connected, before);
    EXPECT_LE(connected, after);
    EXPECT_EQ(takeAttribute(document, "port"), std::to_string(port));
    const std::string zero16 = "AAAAAAAAAAAAAAAAAAAAAA==";
    const std::string bound = " connectionUUID=\"" + zero16 + "\" boundConnectionUUID=\"" + zero16 +
                              "\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"" + zero16 +
                              "\" boundClientHostname=\"\"";
    const std::string hubFields = " parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"" + zero16 +
                                  "\" parentHubContainerIDPrefix=\"0\" containerID=\"" + zero16 +
                                  "\" containerIDPrefix=\"0\" numPorts=\"0\" boundTime=\"\"";
    // idVendor and idProduct are the decimal values of the hex vid and pid: 1d6b is 7531, 0104 is
    // 260 and 0105 is 261. Only device 1, named by the AutoShare key written above, shows autoUse
    // "devicePort"; device 2 shows "not-set".
    const std::string expected =
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"1\" secure=\"false\" serverMajor=\"1\" serverMinor=\"0\" "
        "serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Bench Hub\" interfaceName=\"lo\" "
        "hostname=\"fakehost\" serverSerial=\"FAKE-1\" state=\"3\" connectedTime=\"\" host=\"127.0.0.1\" "
        "port=\"\" error=\"false\" uuid=\"" + zero16 + "\" transportId=\"" + zero16 + "\" "
        "tuvoriEnabled=\"false\" tuvoriAvailable=\"false\" tuvoriId=\"" + zero16 + "\" tuvoriPin=\"AAAAAA==\" "
        "tuvoriAuthorized=\"0\" ip=\"127.0.0.1\"/>\n"
        "        <device vendor=\"Acme\" product=\"Loopback\" idVendor=\"7531\" idProduct=\"260\" address=\"1\" "
        "connectionId=\"1\" state=\"1\" serverSerial=\"FAKE-1\" serverName=\"Bench Hub\" "
        "serverInterfaceName=\"lo\" deviceSerial=\"L-1\"" + bound + " nickname=\"Left\" clientId=\"\" "
        "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"255\" "
        "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\"" +
        hubFields + " autoUse=\"devicePort\"/>\n"
        "        <device vendor=\"\" product=\"Keys\" idVendor=\"7531\" idProduct=\"261\" address=\"2\" "
        "connectionId=\"1\" state=\"1\" serverSerial=\"FAKE-1\" serverName=\"Bench Hub\" "
        "serverInterfaceName=\"lo\" deviceSerial=\"\"" + bound + " nickname=\"\" clientId=\"\" "
        "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"3\" "
        "firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\"" +
        hubFields + " autoUse=\"not-set\"/>\n"
        "    </server>\n"
        "</state>\n";
    EXPECT_EQ(document, expected);
}

TEST_F(ClientState, WithoutServersIsTheRootAlone)
{
    startClient();
    EXPECT_EQ(control("GET CLIENT STATE"), "<state/>\n");
}

TEST_F(ClientState, ServerTextsWithControlCharactersStayWellFormed)
{
    // Each text carries one control character (0x01, 0x1b, 0x02), and the product also carries
    // characters that XML must escape.
    startServer({"--name", "Bench\x01Hub", "--serial", "FAKE-1", "--hostname", "fake\x1b[0mhost", "--device",
                 "address=1,vid=1d6b,pid=0104,product=Loop\x02<back>&"});
    // LIST shows the product's "<back>&" as it is, so waiting for it means the device has arrived.
    startClient("<back>&");
    const std::string document = control("GET CLIENT STATE");
    // Newline is the only character below 0x20 allowed, the one the document itself puts between
    // elements.
    for (const unsigned char c : document)
        EXPECT_TRUE(c >= 0x20 || c == '\n') << "control character " << int(c) << " in " << document;
    // Each control character becomes this sequence while the characters after it, such as "[0m",
    // stay; <, > and & become entity references.
    const std::string replacement = "\xef\xbf\xbd";
    EXPECT_TRUE(contains(document, "serverName=\"Bench" + replacement + "Hub\"")) << document;
    EXPECT_TRUE(contains(document, "hostname=\"fake" + replacement + "[0mhost\"")) << document;
    EXPECT_TRUE(contains(document, "product=\"Loop" + replacement + "&lt;back&gt;&amp;\"")) << document;
}
