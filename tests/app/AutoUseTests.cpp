/*
 * Tests the auto-use service: how AutoUseKeys builds its setting keys from a server text and a
 * device, how parseDelaySeconds reads the delay setting, and when a DeviceSide asks to use a
 * device by posting EVT_REQUEST_USE_DEVICE. Each fixture test writes values into the in-memory
 * application settings, makes a device appear through addConnection or through posted and
 * dispatched events, and then counts what an EventRecorder caught for that event. Delayed requests
 * come later than the dispatch, so they are awaited with waitForEvent and timed from a
 * steady_clock start point.
 */
#include "app/service/AutoUse.h"

#include <gtest/gtest.h>

#include <chrono>

#include "DeviceTestSupport.h"
#include "app/AutoUseKeys.h"

using namespace devicetest;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the elapsed time as a fractional number of seconds, so that delays can be checked against
// thresholds such as 0.95 that leave room for timer granularity.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(AutoUseKeys, FormsPutProductBeforeVendor)
{
    DeviceEvent device;
    device.idVendor = 1234;
    device.idProduct = 5678;
    device.address = 3;
    const AutoUseKeys keys("ABC|eth0", device);
    // The server text is used as it stands, '|' included, and is followed by product 5678, vendor
    // 1234 and address 3, joined with dots under /AutoShare/.
    EXPECT_EQ(keys.keys[AutoUseKeys::devicePort], "/AutoShare/ABC|eth0.5678.1234.3");
    EXPECT_EQ(keys.keys[AutoUseKeys::device], "/AutoShare/ABC|eth0.5678.1234");
    EXPECT_EQ(keys.keys[AutoUseKeys::port], "/AutoShare/ABC|eth0.3");
    EXPECT_EQ(keys.keys[AutoUseKeys::server], "/AutoShare/ABC|eth0");
    // The widest form names neither server nor device, so a single setting covers every device.
    EXPECT_EQ(keys.keys[AutoUseKeys::all], "/AutoShare/All");
}

TEST(AutoUseDelay, LeadingNumberOrZero)
{
    const struct {
        const char* text;
        std::int32_t seconds;
    } cases[] = {{"5", 5}, {"  7x", 7}, {"-3", -3}, {"+4", 4}, {"abc", 0}, {"", 0}, {"99999999999", INT32_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(parseDelaySeconds(c.text), c.seconds) << c.text;
}

// side is declared before recorder, so it is constructed first. The recorder keeps only
// EVT_REQUEST_USE_DEVICE events.
class AutoUseTest : public testing::Test {
protected:
    // Device 3 of connection 1 (server serial SER) shows up offered and free.
    void offerDevice() { side.addConnection(1, {deviceEvent(1, 3, 1)}); }

    DeviceSide side;
    EventRecorder recorder{{EVT_REQUEST_USE_DEVICE}};
};

TEST_F(AutoUseTest, AnyKeyOnUsesAFreeDeviceAtOnce)
{
    const AutoUseKeys keys("SER", deviceEvent(1, 3, 1));
    // Each round uses its own DeviceSide and EventRecorder, so requests from earlier rounds are
    // never counted.
    for (std::size_t form = 0; form < AutoUseKeys::formCount; ++form) {
        SCOPED_TRACE(keys.keys[form]);
        DeviceSide fresh;
        EventRecorder requests({EVT_REQUEST_USE_DEVICE});
        fresh.application.values[keys.keys[form]] = "1";
        // A "0" of another form does not cancel it.
        fresh.application.values[keys.keys[(form + 1) % AutoUseKeys::formCount]] = "0";
        fresh.addConnection(1, {deviceEvent(1, 3, 1)});
        const auto asked = requests.payloads<QualifiedAddressPayload>(EVT_REQUEST_USE_DEVICE);
        // ASSERT stops the round before asked[0] is read when nothing was requested.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].address, 3u);
        EXPECT_EQ(asked[0].connectionId, 1);
    }
}

TEST_F(AutoUseTest, DeviceWithoutKeysIsLeftAloneUnlessAwaited)
{
    offerDevice();
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 0u);

    // A busy report for connection 1, address 3 puts the device among the awaited ones, so its
    // next free state is requested even with no key set.
    postPayloadEvent(EVT_DEVICE_BUSY, qualified({1, 3}));
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 1));
    dispatch();
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 1u);
    // The request uses up the awaited entry.
    EXPECT_EQ(side.records.awaitedDevices().size(), 0u);

    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 1));
    dispatch();
    // With the entry gone and no key set, a further state event asks for nothing.
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 1u);
}

TEST_F(AutoUseTest, BoundDeviceIsNotRequested)
{
    side.application.values["/AutoShare/All"] = "1";
    // The third argument is 3 here rather than the 1 of a free device. The test name treats this
    // as bound, and even "All" does not cause a request.
    side.addConnection(1, {deviceEvent(1, 3, 3)});
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 0u);
}

TEST_F(AutoUseTest, DelaySettingPostponesTheRequest)
{
    side.application.values["/AutoShare/All"] = "1";
    side.application.values["/General/AutoUseDelaySec"] = "1";
    const auto start = Clock::now();
    offerDevice();
    // A one-second delay means nothing is requested during the dispatch that addConnection
    // performs.
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 0u);
    ASSERT_TRUE(waitForEvent(recorder, EVT_REQUEST_USE_DEVICE, 5));
    // 0.95 rather than 1.0 allows for timer rounding.
    EXPECT_GE(secondsSince(start), 0.95);
}

TEST_F(AutoUseTest, KickedDeviceWaitsThreeSeconds)
{
    side.application.values["/AutoShare/All"] = "1";
    side.application.values["/General/AutoUseDelaySec"] = "0";
    // The connection starts without devices, so the device only shows up through the state event
    // posted after it has been marked as kicked.
    side.addConnection(1, {});
    side.records.kickedDevices().add(qualified({1, 3}));
    const auto start = Clock::now();
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 1));
    dispatch();
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 0u);
    // The kicked mark is removed at once, even though the request is still pending.
    EXPECT_EQ(side.records.kickedDevices().size(), 0u);
    ASSERT_TRUE(waitForEvent(recorder, EVT_REQUEST_USE_DEVICE, 6));
    // The delay setting is 0, yet the request comes no earlier than about three seconds.
    EXPECT_GE(secondsSince(start), 2.95);
}

TEST_F(AutoUseTest, UseLaterOrNow)
{
    // With no delay setting present, the request is made during the next dispatch.
    side.autoUse.useLaterOrNow({1, 3});
    dispatch();
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 1u);

    // A negative delay asks at once, from a thread.
    side.application.values["/General/AutoUseDelaySec"] = "-2";
    side.autoUse.useLaterOrNow({1, 4});
    // The second request comes from another thread, so it is waited for instead of being counted
    // after a dispatch.
    ASSERT_TRUE(waitForEvent(recorder, EVT_REQUEST_USE_DEVICE, 2, 2));
    const auto asked = recorder.payloads<QualifiedAddressPayload>(EVT_REQUEST_USE_DEVICE);
    ASSERT_EQ(asked.size(), 2u);
    // The second payload belongs to the second call, address 4.
    EXPECT_EQ(asked[1].address, 4u);
}

} // namespace
