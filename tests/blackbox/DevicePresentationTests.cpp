// qnclient-sim presents a fake server's devices to its simulated USB host, which enumerates
// each and moves data through it; what the host saw is in its report file.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "BlackBoxTest.h"

namespace {

// A fake server with a high-speed bulk echo device (1), a full-speed HID device (2) and an
// isochronous streaming device (3); the client logged in to it.
class DevicePresentation : public BlackBoxTest {
protected:
    void SetUp() override
    {
        const int port = startListeningFakeServer(
            {"--tcp-port", "0", "--serial", "FAKE-P", "--device",
             "address=1,vid=1d6b,pid=0104,product=Loopback,vendor=Maker,serial=L-1", "--device",
             "address=2,vid=1d6b,pid=0105,product=Keys,kind=hid-interrupt,speed=full", "--device",
             "address=3,vid=1d6b,pid=0106,product=Stream,kind=iso-stream"});
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) +
                                           "\n[Transport]\nPingInterval=1\nPingTimeout=3\n");
        reportHost();
        client.start();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Stream (fakehost.3)"); })) << client.log();
    }

    // Uses the device, waits for the host's exercise to end, stops using it and waits until
    // the host has seen it go. The report of this use.
    std::string exercise(const std::string& address)
    {
        const std::size_t start = readFile(report()).size();
        EXPECT_EQ(control("USE," + address), "OK");
        const bool done = waitUntil([&] { return contains(readFile(report()).substr(start), "exercise done"); });
        EXPECT_TRUE(done) << readFile(report()) << client.log();
        EXPECT_EQ(control("STOP USING," + address), "OK");
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()).substr(start), "disconnected"); }))
            << client.log();
        return readFile(report()).substr(start);
    }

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
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(report()), "exercise done"); })) << client.log();
    ClientProcess& server = *peers.front();
    server.signal(SIGTERM);
    server.waitExit();
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()), "disconnected"); })) << client.log();
    EXPECT_EQ(control("VERSION"), "6.0.2");
}
