// A server that spoils its replies to the transfers of the data endpoints (replies nobody
// asked for, duplicates, replies longer than asked, replies for the other direction) neither
// grows the client nor breaks the host's transfers: what nobody asked for is dropped, what is
// longer than asked is cut, each with a line at most once a second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "BlackBoxTest.h"

namespace {

// A field of /proc/PID/status in kB ("VmRSS", the peak "VmHWM").
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// What the client may grow by while the host exercises the devices: far below the replies
// that a client holding what nobody asked for would keep (256 KiB for each transfer).
constexpr long kGrowthKiB = 16 * 1024;
constexpr int kUses = 3;

struct Fault {
    const char* name;
    // What the client's log says about the spoilt replies.
    const char* logged;
};

class HostileReplies : public BlackBoxTest, public testing::WithParamInterface<Fault> {
protected:
    void SetUp() override
    {
        // Freed memory must be reusable at once for the client's size to mean anything under
        // the address sanitizer.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
        const std::string fault = std::string(",reply-fault=") + GetParam().name;
        const int port = startListeningFakeServer(
            {"--tcp-port", "0", "--device", "address=1,vid=1d6b,pid=0104,product=Loopback" + fault, "--device",
             "address=3,vid=1d6b,pid=0106,product=Stream,kind=iso-stream" + fault});
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
        reportHost();
        client.start();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Stream (fakehost.3)"); })) << client.log();
    }

    // The host's report of one use, from the use until the host has seen the device go and
    // the server offers it again.
    std::string exercise(const std::string& product, const std::string& address)
    {
        const std::size_t start = readFile(report()).size();
        EXPECT_EQ(control("USE," + address), "OK");
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()).substr(start), "exercise done"); }))
            << readFile(report()) << client.log();
        EXPECT_EQ(control("STOP USING," + address), "OK");
        EXPECT_TRUE(waitUntil([&] { return contains(readFile(report()).substr(start), "disconnected"); }))
            << client.log();
        EXPECT_TRUE(waitUntil([&] { return contains(control("LIST"), product + " (" + address + ")"); }));
        return readFile(report()).substr(start);
    }
};

} // namespace

TEST_P(HostileReplies, AreDroppedOrCutWhileTheClientStaysSmallAndTheHostsTransfersWork)
{
    const long before = statusKiB(client.pid(), "VmRSS");
    for (int use = 0; use < kUses; ++use) {
        SCOPED_TRACE(use);
        const std::string bulk = exercise("Loopback", "fakehost.1");
        for (const char* size : {"0", "1", "511", "512", "513", "2048", "10000"})
            EXPECT_TRUE(contains(bulk, std::string("bulk-echo out=0x02 in=0x81 size=") + size + " ok")) << bulk;
        EXPECT_FALSE(contains(bulk, "failed")) << bulk;
        const std::string iso = exercise("Stream", "fakehost.3");
        EXPECT_TRUE(contains(iso, "iso-in ep=0x83 packets=20 bytes=")) << iso;
        EXPECT_TRUE(contains(iso, "iso-out ep=0x03 packets=20 ok")) << iso;
        EXPECT_FALSE(contains(iso, "failed")) << iso;
    }
    const long peak = statusKiB(client.pid(), "VmHWM");
    EXPECT_LT(peak - before, kGrowthKiB) << "kB from " << before;
    EXPECT_TRUE(contains(client.log(), GetParam().logged)) << client.log();
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileReplies,
                         testing::Values(Fault{"unasked", "answers nothing outstanding; dropped"},
                                         Fault{"duplicate", "answers nothing outstanding; dropped"},
                                         Fault{"direction", "answers nothing outstanding; dropped"},
                                         Fault{"long", "cut"}),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });
