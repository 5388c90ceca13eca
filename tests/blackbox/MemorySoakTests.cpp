// A client that has answered many control requests and presented a device many times is no
// larger than one that has done so a few times: whatever a finished request or presentation
// allocated has been freed, the threads it ran included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "BlackBoxTest.h"
#include "ControlChannel.h"

namespace {

// The client's resident size in kB, from its status file.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// What a presentation may add to the client's size. The address sanitizer keeps its own
// record of every thread that ever ran, about 1 kB each, and a presentation runs a thread
// for each of the host's control requests; without it nothing may stay.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kKiBPerUse = 32;
#else
constexpr long kKiBPerUse = 1;
#endif

class MemorySoak : public BlackBoxTest {
protected:
    void SetUp() override
    {
        // Freed memory must be reusable at once for the client's size to mean anything under
        // the address sanitizer, which otherwise holds it back for a while.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
        const int port = startListeningFakeServer(
            {"--tcp-port", "0", "--device", "address=2,vid=1d6b,pid=0105,product=Keys,kind=hid-interrupt,speed=full"});
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
        reportHost();
        client.start();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Keys (fakehost.2)"); })) << client.log();
    }

    // Over the socket, as a script's -t does, without starting a process for every request.
    static std::string request(const std::string& text) { return rawSocketRequest(text, true); }

    void requests(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_FALSE(request(i % 2 == 0 ? "VERSION" : "LIST").empty()) << "request " << i;
    }

    // Uses the device until the host has exercised it, then stops using it until the host has
    // seen it go and the server offers it again. The host's report file stays open in the
    // client, so it is emptied, not removed.
    void useCycles(int count)
    {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(request("USE,fakehost.2"), "OK") << "use " << i << client.log();
            ASSERT_TRUE(waitUntil([&] { return contains(readFile(report()), "exercise done"); })) << client.log();
            ASSERT_EQ(request("STOP USING,fakehost.2"), "OK") << "use " << i;
            ASSERT_TRUE(waitUntil([&] { return contains(readFile(report()), "disconnected"); })) << client.log();
            ASSERT_TRUE(waitUntil([&] { return contains(request("LIST"), "Keys (fakehost.2)"); }));
            ASSERT_EQ(truncate(report().c_str(), 0), 0);
        }
    }
};

} // namespace

TEST_F(MemorySoak, ControlRequestsAndDeviceUsesLeaveTheClientAsLargeAsBefore)
{
    requests(100);
    // The allocator settles within the first few dozen uses; what is measured is what
    // every further use costs.
    useCycles(40);

    const long atStart = residentKiB(client.pid());
    constexpr int kRequests = 1000;
    requests(kRequests);
    const long afterRequests = residentKiB(client.pid());
    constexpr int kUses = 60;
    useCycles(kUses);
    const long afterUses = residentKiB(client.pid());

    EXPECT_LT(afterRequests - atStart, kRequests * 1) << "kB after " << kRequests << " requests";
    EXPECT_LT(afterUses - afterRequests, kUses * kKiBPerUse) << "kB after " << kUses << " uses";
}
