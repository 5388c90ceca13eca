// Which of a server's own requests to use a device go on: all of them while its uses work,
// one per retry delay once its last use failed.
#include <gtest/gtest.h>

#include "qngadget/ServerUseRequests.h"

namespace {

using namespace std::chrono_literals;
using Clock = ServerUseRequests::Clock;

class ServerUseRequestsTest : public testing::Test {
protected:
    void after(std::chrono::milliseconds step) { now += step; }

    Clock::time_point now{};
    std::chrono::seconds configured{3};
    ServerUseRequests requests{[this] { return configured; }, [this] { return now; }};
};

} // namespace

TEST_F(ServerUseRequestsTest, AFailedDeviceIsAskedForOncePerRetryDelay)
{
    struct Step {
        const char* what;
        std::chrono::milliseconds wait; // before the request
        bool admitted;
    };
    EXPECT_TRUE(requests.admit(5));
    EXPECT_TRUE(requests.admit(5)) << "no use has failed yet";
    requests.failed(5);
    const Step steps[] = {
        {"at once", 0ms, false},         {"just before the delay", 2999ms, false},
        {"after the delay", 1ms, true},  {"right after that one", 10ms, false},
        {"a delay after it", 2990ms, true},
    };
    for (const Step& step : steps) {
        after(step.wait);
        EXPECT_EQ(requests.admit(5), step.admitted) << step.what;
    }
    EXPECT_TRUE(requests.admit(6)) << "another device";

    requests.bound(5);
    EXPECT_TRUE(requests.admit(5));
    EXPECT_TRUE(requests.admit(5));
}

// 0 or less is the default delay; the delay is read at each failure.
TEST_F(ServerUseRequestsTest, ADelayOfNothingIsTheDefault)
{
    for (const std::chrono::seconds delay : {0s, -4s}) {
        configured = delay;
        requests.failed(7);
        after(ServerUseRequests::kDefaultDelay - 1ms);
        EXPECT_FALSE(requests.admit(7)) << delay.count();
        after(1ms);
        EXPECT_TRUE(requests.admit(7)) << delay.count();
    }
}

// Failures for ever more addresses hold at most so many devices; the one whose wait ends
// first gives way.
TEST_F(ServerUseRequestsTest, TheDevicesHeldBackAreBounded)
{
    requests.failed(0);
    after(1ms);
    for (std::uint32_t address = 1; address < ServerUseRequests::kMostDevices; ++address)
        requests.failed(address);
    EXPECT_FALSE(requests.admit(0));
    requests.failed(ServerUseRequests::kMostDevices);
    EXPECT_TRUE(requests.admit(0)) << "the oldest gave way";
    EXPECT_FALSE(requests.admit(1));
    EXPECT_FALSE(requests.admit(ServerUseRequests::kMostDevices));
}
