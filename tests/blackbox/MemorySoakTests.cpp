// A client that has answered many control requests is no larger than one that has answered a
// few: whatever a finished request allocated has been freed, the thread it ran on included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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

class MemorySoak : public BlackBoxTest {
protected:
    void SetUp() override
    {
        // Freed memory must be reusable at once for the client's size to mean anything under
        // the address sanitizer, which otherwise holds it back for a while.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
        const int port = startListeningFakeServer({"--tcp-port", "0", "--device", "address=2,vid=1d6b,pid=0105,product=Keys"});
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
        client.start();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "Keys (fakehost.2)"); })) << client.log();
    }

    // Over the socket, as a script's -t does, without starting a process for every request.
    void requests(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_FALSE(rawSocketRequest(i % 2 == 0 ? "VERSION" : "LIST", true).empty()) << "request " << i;
    }
};

} // namespace

TEST_F(MemorySoak, AThousandControlRequestsLeaveTheClientAsLargeAsBefore)
{
    requests(100);
    const long atStart = residentKiB(client.pid());
    constexpr int kRequests = 1000;
    requests(kRequests);
    const long grown = residentKiB(client.pid()) - atStart;
    EXPECT_LT(grown, kRequests * 1) << "kB after " << kRequests << " requests";
}
