// A client that has answered many control requests and presented a device many times is no
// larger than one that has done so a few times: whatever a finished request or presentation
// allocated has been freed, the threads it ran included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <unistd.h>

#include "BlackBoxTest.h"
#include "ControlChannel.h"

namespace {

// A number of the client's status file: "VmRSS:" in kB, "Threads:".
long statusField(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return -1;
}

long residentKiB(pid_t pid)
{
    return statusField(pid, "VmRSS:");
}

long threadCount(pid_t pid)
{
    return statusField(pid, "Threads:");
}

// How many descriptors the client holds.
long descriptorCount(pid_t pid)
{
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    return std::distance(std::filesystem::directory_iterator(fds), std::filesystem::directory_iterator());
}

// What a presentation may add to the client's size. The address sanitizer keeps its own
// record of every thread that ever ran, about 1 kB each, and a presentation runs a thread
// for each of the host's control requests; without it nothing may stay.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kKiBPerUse = 32;
#else
constexpr long kKiBPerUse = 1;
#endif
// The same for a request that starts one thread of the control channel.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kKiBPerRequest = 4;
#else
constexpr long kKiBPerRequest = 1;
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

namespace {

// A server that never answers a use request, offering 50 devices.
class UnansweredUseSoak : public BlackBoxTest {
protected:
    static constexpr int kDevices = 50;
    static constexpr int kUsesPerDevice = 4; // 200 use requests in a round

    void SetUp() override
    {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
        std::vector<std::string> arguments = {"--tcp-port", "0"};
        for (int address = 1; address <= kDevices; ++address) {
            arguments.push_back("--device");
            arguments.push_back("address=" + std::to_string(address) + ",vid=1d6b,pid=0104,answer-use=never");
        }
        const int port = startListeningFakeServer(arguments);
        ASSERT_NE(port, 0);
        writeFile(client.configFile(), "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
        client.start();
        ASSERT_TRUE(waitUntil([&] { return contains(control("LIST"), "(fakehost." + std::to_string(kDevices) + ")"); }))
            << client.log();
    }

    // The requests, a few dozen at once over sockets of their own (each waits out its
    // 3 seconds); every one answered `answer`.
    static void requestAll(const std::vector<std::string>& requests, const std::string& answer)
    {
        constexpr std::size_t kAtOnce = 30;
        for (std::size_t first = 0; first < requests.size(); first += kAtOnce) {
            std::vector<std::future<std::string>> answers;
            for (std::size_t i = first; i < first + kAtOnce && i < requests.size(); ++i)
                answers.push_back(std::async(std::launch::async, [&requests, i] { return rawSocketRequest(requests[i], true); }));
            for (auto& each : answers)
                ASSERT_EQ(each.get(), answer);
        }
    }

    // Every device asked for a few times, then released once.
    static void useAndStop()
    {
        std::vector<std::string> uses;
        std::vector<std::string> stops;
        for (int address = 1; address <= kDevices; ++address) {
            for (int use = 0; use < kUsesPerDevice; ++use)
                uses.push_back("USE,fakehost." + std::to_string(address));
            stops.push_back("STOP USING,fakehost." + std::to_string(address));
        }
        requestAll(uses, "FAILED: API Timeout 3 sec");
        requestAll(stops, "FAILED: API Timeout 3 sec");
    }
};

} // namespace

// Use requests that a server never answers, and their release requests, leave nothing
// behind: no thread, no descriptor, and no memory beyond what the sanitizer keeps of each
// channel thread.
TEST_F(UnansweredUseSoak, UnansweredUseRequestsLeaveTheClientAsBefore)
{
    useAndStop(); // the allocator settles, and every device has been asked for
    const pid_t pid = client.pid();
    const long threads = threadCount(pid);
    const long descriptors = descriptorCount(pid);
    const long atStart = residentKiB(pid);
    useAndStop();
    // The channel's threads of the last requests may still be on their way out.
    EXPECT_TRUE(waitUntil([&] { return threadCount(pid) <= threads; })) << threadCount(pid) << " > " << threads;
    EXPECT_TRUE(waitUntil([&] { return descriptorCount(pid) <= descriptors; }))
        << descriptorCount(pid) << " > " << descriptors;
    constexpr int kRequests = kDevices * (kUsesPerDevice + 1);
    EXPECT_LT(residentKiB(pid) - atStart, kRequests * kKiBPerRequest) << "kB after " << kRequests << " requests";
    EXPECT_FALSE(contains(client.log(), "Please stop using the device first")) << client.log();
}
