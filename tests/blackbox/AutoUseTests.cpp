// Auto-use as a user sets it up: qnclient-sim asks the fake server for the devices its
// "/AutoShare" settings select, when the server offers them, after the delays its settings
// give; the AUTO USE commands write the settings' keys.
#include <gtest/gtest.h>

#include "ServedClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The message type recorded for each request to use a device.
constexpr std::uint8_t kUseDevice = fakeserver::kUseDevice;
// vendor 1d6b = 7531, product 0104 = 260
const std::string kLoopback = "address=1,vid=1d6b,pid=0104,product=Loopback";

// Gives seconds as a double, so the checks below can allow a tenth of a second under each
// configured delay.
double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

TEST(AutoUse, EveryDeviceIsUsedAsTheServerOffersIt)
{
    ServedClient served("FAKE-A");
    served.startClient("[AutoShare]\nAll=1\n");
    served.offer(kLoopback);
    // The second argument used below picks the request after the first, so each check waits for a
    // request of its own.
    const auto first = served.arrivals->waitFor(kUseDevice);
    ASSERT_TRUE(first) << served.log();
    EXPECT_EQ(first->address(), 1u);
    ASSERT_TRUE(served.model->waitUntilBound(1, 10s));

    // The device leaves the server; the next one offered is used in its place.
    ASSERT_TRUE(served.model->remove(1));
    served.offer("address=2,vid=1d6b,pid=0105,product=Second");
    const auto second = served.arrivals->waitFor(kUseDevice, 1);
    ASSERT_TRUE(second) << served.log();
    EXPECT_EQ(second->address(), 2u);
    EXPECT_TRUE(served.model->waitUntilBound(2, 10s)) << served.log();
}

TEST(AutoUse, ADelaySettingHoldsTheRequestBack)
{
    ServedClient served("FAKE-A");
    served.startClient("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=2\n");
    const auto offered = Clock::now();
    served.offer(kLoopback);
    const auto use = served.arrivals->waitFor(kUseDevice);
    ASSERT_TRUE(use) << served.log();
    // 1.9 against AutoUseDelaySec=2 allows for clock granularity.
    EXPECT_GE(secondsBetween(offered, use->at), 1.9);
}

TEST(AutoUse, ADeviceTheServerTookAwayIsAskedForAgainAfterThreeSeconds)
{
    ServedClient served("FAKE-A", {kLoopback});
    // A delay of zero makes the first request immediate, so the gap after the take-away measures
    // only the wait before asking again.
    served.startClient("[AutoShare]\nAll=1\n[General]\nAutoUseDelaySec=0\n");
    ASSERT_TRUE(served.arrivals->waitFor(kUseDevice)) << served.log();
    ASSERT_TRUE(served.model->waitUntilBound(1, 10s)) << served.log();

    const auto kicked = Clock::now();
    ASSERT_TRUE(served.model->takeAway(1, fakeserver::kUnbindKicked));
    const auto again = served.arrivals->waitFor(kUseDevice, 1);
    ASSERT_TRUE(again) << served.log();
    EXPECT_GE(secondsBetween(kicked, again->at), 2.9);
    EXPECT_TRUE(contains(served.log(), "You were just kicked off 'Loopback'")) << served.log();
}

TEST(AutoUse, ABindTheServerFailedIsRetriedAfterTheRetryDelay)
{
    // The refuse field in the offer makes the server fail the bind, so a second request follows
    // after RetryAutoUseDelaySec.
    ServedClient served("FAKE-A", {kLoopback + ",refuse=-1"});
    served.startClient("[AutoShare]\nAll=1\n[General]\nRetryAutoUseDelaySec=1\n");
    const auto first = served.arrivals->waitFor(kUseDevice);
    const auto retry = served.arrivals->waitFor(kUseDevice, 1);
    ASSERT_TRUE(first && retry) << served.log();
    EXPECT_GE(secondsBetween(first->at, retry->at), 0.9);
    EXPECT_TRUE(contains(served.log(), "Retrying to use device at address 1 on server")) << served.log();
}

// The keys as the configuration file holds them: server serial, product, vendor, address,
// in decimal.
TEST(AutoUse, TheCommandsWriteTheirKeysAndClearAllRemovesThem)
{
    ServedClient served("FAKE-A", {kLoopback});
    served.startClient();
    // The commands name the device by fakehost.1, so they wait until the client lists it.
    ASSERT_TRUE(waitUntil([&] { return contains(served.control("LIST"), "Loopback (fakehost.1)"); }));
    const auto config = [&] { return readFile(served.configFile()); };

    EXPECT_EQ(served.control("AUTO USE DEVICE PORT,fakehost.1"), "OK");
    ASSERT_TRUE(served.arrivals->waitFor(kUseDevice)) << served.log();
    // Serial, product 260 (0x0104), vendor 7531 (0x1d6b), address 1; the key of the chosen form is
    // 1, and the other forms are written as 0.
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "FAKE-A.260.7531.1=1"); })) << config();
    EXPECT_TRUE(contains(config(), "FAKE-A.260.7531=0")) << config();
    EXPECT_TRUE(contains(config(), "FAKE-A.1=0")) << config();

    // Switching form sets the new key to 1 and turns the previous one to 0.
    EXPECT_EQ(served.control("AUTO USE DEVICE,fakehost.1"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "FAKE-A.260.7531=1"); })) << config();
    EXPECT_TRUE(contains(config(), "FAKE-A.260.7531.1=0")) << config();
    EXPECT_EQ(served.control("AUTO USE PORT,fakehost.1"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "FAKE-A.1=1"); })) << config();
    EXPECT_EQ(served.control("AUTO USE HUB,Fake USB Server"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "FAKE-A=1"); })) << config();
    EXPECT_EQ(served.control("AUTO USE ALL"), "OK");
    EXPECT_TRUE(waitUntil([&] { return contains(config(), "All=1"); })) << config();
    // The device was in use all along: only the first switch asked for it.
    EXPECT_EQ(served.arrivals->count(kUseDevice), 1u);

    // Clearing removes the whole AutoShare section and leaves other keys such as ManualHubs in
    // place.
    EXPECT_EQ(served.control("AUTO USE CLEAR ALL"), "OK");
    EXPECT_TRUE(waitUntil([&] { return !contains(config(), "AutoShare"); })) << config();
    EXPECT_TRUE(contains(config(), "ManualHubs=")) << config();
}

} // namespace
