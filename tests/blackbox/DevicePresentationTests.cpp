// qnclient-sim presents a fake server's devices to its simulated USB host, which enumerates
// each and moves data through it; what the host saw is in its report file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "support/ClientProcess.h"

namespace {

const std::string simClient = QNCLIENT_SIM_PATH;
const std::string fakeServer = FAKESERVER_PATH;

std::string control(const std::string& command)
{
    RunResult result = runProgram({simClient, "-t", command});
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

// A fake server with a high-speed bulk echo device (1), a full-speed HID device (2) and an
// isochronous streaming device (3); the client logged in to it.
class DevicePresentation : public testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<ClientProcess>(std::vector<std::string>{
            fakeServer, "--tcp-port", "0", "--serial", "FAKE-P", "--device",
            "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1", "--device",
            "address=2,vid=1d6b,pid=0105,product=Keys,kind=hid-interrupt,speed=full", "--device",
            "address=3,vid=1d6b,pid=0106,product=Stream,kind=iso-stream"});
        ASSERT_TRUE(waitUntil([&] { return printedPort(*server) != 0; })) << server->err();
        writeFile(dir.file("client.ini"),
                  "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(printedPort(*server)) +
                      "\n[Transport]\nPingInterval=1\nPingTimeout=3\n");
        setenv("QNCLIENT_SIM_HOST_REPORT", report().c_str(), 1);
        client = std::make_unique<ClientProcess>(
            std::vector<std::string>{simClient, "-e", "-c", dir.file("client.ini"), "-l", log()});
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Stream (fakehost.3)"); }))
            << readFile(log());
    }

    void TearDown() override
    {
        if (client) {
            client->signal(SIGTERM);
            EXPECT_EQ(client->waitExit(), 0) << readFile(log());
        }
        server->signal(SIGTERM);
        server->waitExit();
    }

    // Uses the device, waits for the host's exercise to end, stops using it and waits until
    // the host has seen it go. The report of this use.
    std::string exercise(const std::string& address)
    {
        const std::size_t start = readFile(report()).size();
        EXPECT_EQ(control("USE," + address), "OK");
        const bool done = waitUntil([&] { return contains(readFile(report()).substr(start), "exercise done"); });
        EXPECT_TRUE(done) << readFile(report()) << readFile(log());
        EXPECT_EQ(control("STOP USING," + address), "OK");
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()).substr(start), "disconnected"); }))
            << readFile(log());
        return readFile(report()).substr(start);
    }

    std::string log() const { return dir.file("client.log"); }
    std::string report() const { return dir.file("host.txt"); }

    TempDir dir;
    std::unique_ptr<ClientProcess> server;
    std::unique_ptr<ClientProcess> client;
};

} // namespace

TEST_F(DevicePresentation, TheHostEnumeratesABulkDeviceAndItsDataEchoes)
{
    const std::string seen = exercise("fakehost.1");
    EXPECT_TRUE(contains(seen, "enumerated speed=3 vid=1d6b pid=0104 configuration=1 manufacturer=\"Maker\" "
                               "product=\"Loopback\" serial=\"L-1\""))
        << seen;
    for (const char* size : {"0", "1", "511", "512", "513", "2048", "10000"})
        EXPECT_TRUE(contains(seen, std::string("bulk-echo out=0x02 in=0x81 size=") + size + " ok")) << seen;
    EXPECT_FALSE(contains(seen, "failed")) << seen;
    // The device is free again at the server and can be used once more.
    EXPECT_TRUE(waitUntil([&] { return contains(control("LIST"), "Loopback (fakehost.1)"); }));
    EXPECT_TRUE(contains(exercise("fakehost.1"), "size=10000 ok"));
}

TEST_F(DevicePresentation, AFullSpeedHidDeviceDeliversItsReports)
{
    const std::string seen = exercise("fakehost.2");
    EXPECT_TRUE(contains(seen, "enumerated speed=2 vid=1d6b pid=0105")) << seen;
    std::istringstream lines(seen);
    std::string line;
    int reports = 0;
    while (std::getline(lines, line))
        reports += contains(line, "interrupt-in ep=0x81 report=") ? 1 : 0;
    EXPECT_EQ(reports, 3) << seen;
    EXPECT_FALSE(contains(seen, "failed")) << seen;
}

TEST_F(DevicePresentation, IsochronousDataStreamsBothWays)
{
    const std::string seen = exercise("fakehost.3");
    EXPECT_TRUE(contains(seen, "set-interface interface=0 alternate=1 ok")) << seen;
    EXPECT_TRUE(contains(seen, "iso-in ep=0x83 packets=20 bytes=")) << seen;
    EXPECT_TRUE(contains(seen, "iso-out ep=0x03 packets=20 ok")) << seen;
    EXPECT_FALSE(contains(seen, "failed")) << seen;
}

// The server going away while its device is presented: the host sees it leave, the client
// goes on.
TEST_F(DevicePresentation, TheServerClosingWhileADeviceIsPresentedLeavesTheClientRunning)
{
    EXPECT_EQ(control("USE,fakehost.1"), "OK");
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(report()), "exercise done"); })) << readFile(log());
    server->signal(SIGTERM);
    server->waitExit();
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()), "disconnected"); })) << readFile(log());
    EXPECT_EQ(control("VERSION"), "6.0.2");
}
