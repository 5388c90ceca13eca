/*
 * Tests AutoUseSwitches, which turns toggle events into settings under /AutoShare and asks for
 * devices to use. Each device toggle flips one of three keys, for device and port, device, or
 * port, and clears the other two; switching one on posts EVT_REQUEST_USE_DEVICE for a free device,
 * or later when a state event shows it free. The hub and all toggles, clearing, and unknown
 * devices, servers and payloads are covered too. In these tests deviceEvent's third argument 1
 * marks a free device and 3 one bound elsewhere.
 */
#include "app/service/AutoUseSwitches.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"

using namespace devicetest;

namespace {

// Device 3 (vendor 046d = 1133, product 0001) of the server with serial SER, its three keys.
const wxString kDevicePortKey = "/AutoShare/SER.1.1133.3";
const wxString kDeviceKey = "/AutoShare/SER.1.1133";
const wxString kPortKey = "/AutoShare/SER.3";

class AutoUseSwitchesTest : public testing::Test {
protected:
    // The switches' handlers are bound only for the fixture's lifetime.
    AutoUseSwitchesTest() { switches.bindEventHandlers(true); }
    ~AutoUseSwitchesTest() override { switches.bindEventHandlers(false); }

    // The addresses of every EVT_REQUEST_USE_DEVICE recorded since the last clear, in the order
    // posted.
    std::vector<std::uint32_t> requestedAddresses() const
    {
        std::vector<std::uint32_t> addresses;
        for (const auto& asked : recorder.payloads<QualifiedAddressPayload>(EVT_REQUEST_USE_DEVICE))
            addresses.push_back(asked.address);
        return addresses;
    }

    DeviceSide side;
    // The last argument names a connection's server, here by its serial, which forms the SER part
    // of each key.
    AutoUseSwitches switches{side.application, side.records, side.autoUse,
                             [](const ConnectionEvent& server) { return server.serverSerial; }};
    EventRecorder recorder{{EVT_REQUEST_USE_DEVICE}};
};

TEST_F(AutoUseSwitchesTest, EachDeviceFormFlipsItsKeyAndClearsTheOtherTwo)
{
    const struct {
        int toggleId;
        const wxString& flipped;
    } cases[] = {
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, kDevicePortKey},
        {EVT_TOGGLE_AUTO_USE_DEVICE, kDeviceKey},
        {EVT_TOGGLE_AUTO_USE_PORT, kPortKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flipped);
        // Each case starts from fresh settings with the server key off, so a request can come only
        // from the device toggle.
        side.application.values.clear();
        side.application.values["/AutoShare/SER"] = "0";
        side.addConnection(1, {deviceEvent(1, 3, 1)});
        recorder.clear();
        // Toggled twice, first on and then off; before each toggle the other two keys are set to
        // 1, so the check proves the toggle cleared them.
        for (const char* expected : {"1", "0"}) {
            for (const wxString* key : {&kDevicePortKey, &kDeviceKey, &kPortKey}) {
                if (key != &c.flipped)
                    side.application.values[*key] = "1";
            }
            postPayloadEvent(c.toggleId, qualified({1, 3}));
            dispatch();
            for (const wxString* key : {&kDevicePortKey, &kDeviceKey, &kPortKey})
                EXPECT_EQ(side.application.valueOf(*key), key == &c.flipped ? expected : "0") << *key;
        }
        // Switched on, the free device was asked for once; the server key is left alone.
        EXPECT_EQ(requestedAddresses(), std::vector<std::uint32_t>{3});
        EXPECT_EQ(side.application.valueOf("/AutoShare/SER"), "0");
        EXPECT_FALSE(side.application.has("/AutoShare/All"));
    }
}

TEST_F(AutoUseSwitchesTest, ADeviceBoundElsewhereGetsItsKeyAndIsAskedForWhenFree)
{
    // Bound elsewhere, the device gets its key but is not asked for until the state event below
    // shows it free.
    side.addConnection(1, {deviceEvent(1, 3, 3)});
    postPayloadEvent(EVT_TOGGLE_AUTO_USE_DEVICE, qualified({1, 3}));
    dispatch();
    EXPECT_EQ(side.application.valueOf(kDeviceKey), "1");
    EXPECT_TRUE(requestedAddresses().empty());

    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 1));
    dispatch();
    EXPECT_EQ(requestedAddresses(), std::vector<std::uint32_t>{3});
}

TEST_F(AutoUseSwitchesTest, AllAsksForEveryFreeDeviceWhenSwitchedOn)
{
    // Device 4 is bound elsewhere and 5 belongs to a second server; All asks for the free devices
    // of every server, 3 and 5, and the list is sorted so the check does not rely on their order.
    side.addConnection(1, {deviceEvent(1, 3, 1), deviceEvent(1, 4, 3)});
    side.addConnection(2, {deviceEvent(2, 5, 1)}, "OTHER");
    recorder.clear();
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    dispatch();
    EXPECT_EQ(side.application.valueOf("/AutoShare/All"), "1");
    auto asked = requestedAddresses();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{3, 5}));

    recorder.clear();
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    dispatch();
    EXPECT_EQ(side.application.valueOf("/AutoShare/All"), "0");
    EXPECT_TRUE(requestedAddresses().empty());
}

TEST_F(AutoUseSwitchesTest, HubByNameSwitchesTheServerKeyAndAsksForItsFreeDevices)
{
    side.addConnection(1, {deviceEvent(1, 3, 1), deviceEvent(1, 4, 3)});
    side.addConnection(2, {deviceEvent(2, 5, 1)}, "OTHER");
    recorder.clear();
    // The hub is named by "server-" and its serial; only SER's free device 3 is asked for, not 5
    // of OTHER.
    postTextEvent(EVT_TOGGLE_AUTO_USE_HUB, "server-SER");
    dispatch();
    EXPECT_EQ(side.application.valueOf("/AutoShare/SER"), "1");
    EXPECT_EQ(requestedAddresses(), std::vector<std::uint32_t>{3});

    recorder.clear();
    postTextEvent(EVT_TOGGLE_AUTO_USE_HUB, "server-SER");
    dispatch();
    EXPECT_EQ(side.application.valueOf("/AutoShare/SER"), "0");
    EXPECT_TRUE(requestedAddresses().empty());
}

TEST_F(AutoUseSwitchesTest, ClearAllRemovesTheGroupOnly)
{
    // A payload text of SER removes nothing here, kDeviceKey included; "*" then removes every
    // /AutoShare value while the /General one stays.
    side.application.values = {{"/AutoShare/All", "1"}, {kDeviceKey, "1"}, {"/General/AutoUseDelaySec", "0"}};
    ClearAutoUsePayload other;
    other.text = "SER";
    postPayloadEvent(EVT_CLEAR_AUTO_USE, other);
    dispatch();
    EXPECT_EQ(side.application.values.size(), 3u);

    ClearAutoUsePayload every;
    every.text = "*";
    postPayloadEvent(EVT_CLEAR_AUTO_USE, every);
    dispatch();
    EXPECT_EQ(side.application.values,
              (std::map<wxString, wxString>{{"/General/AutoUseDelaySec", "0"}}));
}

TEST_F(AutoUseSwitchesTest, UnknownDevicesServersAndPayloadsWriteNothing)
{
    side.addConnection(1, {deviceEvent(1, 3, 1)});
    CapturedLog log;
    // Each of these is ignored without writing a setting or asking for a device, and at least
    // three of them leave a log message.
    postPayloadEvent(EVT_TOGGLE_AUTO_USE_PORT, qualified({1, 9}));     // no such device
    postPayloadEvent(EVT_TOGGLE_AUTO_USE_DEVICE, qualified({7, 3}));   // no such connection
    postTextEvent(EVT_TOGGLE_AUTO_USE_HUB, "SERVER-SER");             // names compare exactly
    postEvent(EVT_TOGGLE_AUTO_USE_DEVICE_PORT);                        // no payload
    postPayloadEvent(EVT_AUTO_USE_DEVICE_SET, qualified({1, 3}));      // another payload class
    postEvent(EVT_CLEAR_AUTO_USE);
    dispatch();
    EXPECT_TRUE(side.application.values.empty());
    EXPECT_TRUE(requestedAddresses().empty());
    EXPECT_GE(log.count(), 3u);
}

} // namespace
