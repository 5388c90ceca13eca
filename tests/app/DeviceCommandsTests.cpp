/*
 * Tests how DeviceCommands turns device text into actions. Text posted as a custom event for a
 * device becomes a command event, a stored client hook or a server event. Custom commands go to
 * the driver or to the tracing. A power cycle is timed, and a failed port-power acknowledgement is
 * logged. The fixture builds a DeviceSide with two connections, binds the command handlers and
 * then binds a recorder. Each test posts events and calls dispatch to run the handlers before it
 * inspects the recorder, the application's stored values or the captured log.
 */
#include "app/service/DeviceCommands.h"

#include <gtest/gtest.h>

#include <chrono>

#include "DeviceTestSupport.h"

using namespace devicetest;

namespace {

// These are the events the recorder keeps: both the events the commands post and the events the
// tests post to them directly, so a test sees each event it posts and each event derived from it.
const std::vector<int> kCommandEvents = {EVT_POWER_CYCLE_PORT,         EVT_CLAIM_PORT,    EVT_RELEASE_PORT,
                                         EVT_AUTOPROBE_OFF,            EVT_AUTOPROBE_ON,  EVT_PORT_POWER_CONTROL,
                                         EVT_SET_CLIENT_DEVICE_HOOK,   EVT_SET_SERVER_DEVICE_EVENT,
                                         EVT_DRIVER_COMMAND,           EVT_SET_TRACE_MESSAGES};

class DeviceCommandsTest : public testing::Test {
protected:
    DeviceCommandsTest()
    {
        DeviceEvent device = deviceEvent(1, 7, 1); // vendor 046d, product 0001, serial SER
        // Connection 2 also offers a device at address 7, but its server serial holds a semicolon
        // and a command-like word, which the hook tests use to check refusals.
        DeviceEvent shady = deviceEvent(2, 7, 1);
        shady.serverSerial = "S;touch x";
        side.addConnection(1, {device});
        // The same serial text is passed to addConnection, so connection 2's record carries it as
        // well.
        side.addConnection(2, {shady}, "S;touch x");
    }
    ~DeviceCommandsTest() override
    {
        // The shared timer is stopped before the handlers are unbound, so a delayed step started
        // by a test has no tick pending once they are gone.
        side.timer.stop();
        commands.bindEventHandlers(false);
    }

    // The defaults target the device at address 7 on connection 1; dispatch runs the handlers at
    // once, so the results can be read straight after the call.
    void customEvent(const wxString& text, std::uint16_t connectionId = 1, std::uint32_t address = 7)
    {
        postPayloadEvent(EVT_CUSTOM_EVENT, AddressConnIdStringPayload({connectionId, address}, text));
        dispatch();
    }

    DeviceSide side;
    int driverCreations = 0;
    // The callback only counts driver creations, and the custom-command test reads that count.
    DeviceCommands commands{side.application, side.records, side.timer, [this] { ++driverCreations; }};
    // Bound after the commands, so it sees the events they handle.
    EventRecorder recorder{(commands.bindEventHandlers(true), kCommandEvents)};
};

// Only exact lowercase words become their own events: "Port=on" and "claim_port " with a trailing
// space fall through to a server event. In a server event only $VENDOR_ID$ and $PRODUCT_ID$ are
// replaced, while a hook has all four placeholders replaced; for example, "onclient.$ADDRESS$=x"
// becomes "onclient.7=x".
TEST_F(DeviceCommandsTest, CustomEventWordsBecomeTheirEvents)
{
    const struct {
        const char* text;
        int eventId;
        const char* sent; // the text of a hook or server event
    } cases[] = {
        {"power_cycle_port", EVT_POWER_CYCLE_PORT, nullptr},
        {"claim_port", EVT_CLAIM_PORT, nullptr},
        {"release_port", EVT_RELEASE_PORT, nullptr},
        {"autoprobe_off", EVT_AUTOPROBE_OFF, nullptr},
        {"autoprobe_on", EVT_AUTOPROBE_ON, nullptr},
        {"port=on", EVT_PORT_POWER_CONTROL, nullptr},
        {"port=off", EVT_PORT_POWER_CONTROL, nullptr},
        {"Port=on", EVT_SET_SERVER_DEVICE_EVENT, "Port=on"},
        {"claim_port ", EVT_SET_SERVER_DEVICE_EVENT, "claim_port "},
        {"reset $VENDOR_ID$ $PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$", EVT_SET_SERVER_DEVICE_EVENT,
         "reset 046d 0001 $ADDRESS$ $SERVER_SERIAL$"},
        {"onclient.$ADDRESS$=x", EVT_SET_CLIENT_DEVICE_HOOK, "onclient.7=x"},
        {"ONCLIENTAFTERBIND.$VENDOR_ID$.$PRODUCT_ID$.$ADDRESS$.$SERVER_SERIAL$=logger bound",
         EVT_SET_CLIENT_DEVICE_HOOK, "ONCLIENTAFTERBIND.046d.0001.7.SER=logger bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The recorder is cleared for each case; EVT_CUSTOM_EVENT is not recorded, so ids()[0] is
        // the first event derived from this text.
        recorder.clear();
        customEvent(c.text);
        ASSERT_FALSE(recorder.ids().empty());
        EXPECT_EQ(recorder.ids()[0], c.eventId);
        // The on flag is 1 for "port=on" and 0 for "port=off"; the address and connection come
        // from the custom event.
        if (c.eventId == EVT_PORT_POWER_CONTROL) {
            const auto power = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL).at(0);
            EXPECT_EQ(power.address, 7u);
            EXPECT_EQ(power.connectionId, 1);
            EXPECT_EQ(power.on, wxString(c.text) == "port=on" ? 1 : 0);
        } else if (c.sent != nullptr) {
            const auto sent = recorder.payloads<AddressConnIdStringPayload>(c.eventId).at(0);
            EXPECT_EQ(sent.deviceId(), (DeviceId{1, 7}));
            EXPECT_EQ(sent.string, c.sent);
        } else {
            // Plain command words carry only the qualified address of the device they came from.
            EXPECT_EQ(recorder.payloads<QualifiedAddressPayload>(c.eventId).at(0).deviceId(), (DeviceId{1, 7}));
        }
    }
    // A hook is also stored under "/Events/" plus its expanded name, with the text after "=" as
    // the value.
    EXPECT_EQ(side.application.valueOf("/Events/onclient.7"), "x");
    EXPECT_EQ(side.application.valueOf("/Events/ONCLIENTAFTERBIND.046d.0001.7.SER"), "logger bound");
}

TEST_F(DeviceCommandsTest, AServerSerialThatIsNotPlainTextNeverReachesAHook)
{
    CapturedLog log;
    // The 2 targets connection 2, whose server serial is not plain text.
    customEvent("onClientAfterBind.$ADDRESS$=echo $SERVER_SERIAL$", 2);
    EXPECT_TRUE(recorder.ids().empty());
    EXPECT_TRUE(side.application.values.empty());
    // The log names the hook before expansion, so the serial text itself is not echoed.
    EXPECT_TRUE(log.containsPart("onClientAfterBind.$ADDRESS$ refused"));

    // Without the serial in it the hook is stored; a server event keeps the placeholder.
    customEvent("onClientAfterBind.$ADDRESS$=echo bound", 2);
    EXPECT_EQ(side.application.valueOf("/Events/onClientAfterBind.7"), "echo bound");
    customEvent("note $SERVER_SERIAL$", 2);
    EXPECT_EQ(recorder.payloads<AddressConnIdStringPayload>(EVT_SET_SERVER_DEVICE_EVENT).at(0).string,
              "note $SERVER_SERIAL$");
}

// Claims for address 8 and for connection 5 name unknown devices. The other posts lack a payload
// or carry the wrong payload type.
TEST_F(DeviceCommandsTest, CommandsForUnknownDevicesOrWithoutTheirPayloadPostNothing)
{
    CapturedLog log;
    customEvent("claim_port", 1, 8);
    customEvent("claim_port", 5, 7);
    postEvent(EVT_CUSTOM_EVENT);
    postPayloadEvent(EVT_CUSTOM_EVENT, qualified({1, 7}));
    postEvent(EVT_POWER_CYCLE_PORT);
    postEvent(EVT_SET_CLIENT_DEVICE_HOOK);
    postEvent(EVT_CUSTOM_COMMAND);
    dispatch();
    // Only the events posted here, none that they could have led to.
    EXPECT_EQ(recorder.ids(), (std::vector<int>{EVT_POWER_CYCLE_PORT, EVT_SET_CLIENT_DEVICE_HOOK}));
    EXPECT_TRUE(side.application.values.empty());
    // Each refused input should log something, so at least five entries are expected.
    EXPECT_GE(log.count(), 5u);
}

// The value is everything after the first "=", so "a=b" is kept whole, and the value REMOVE
// deletes the key. A recognised hook name, matched without regard to case, goes under "/Events/",
// while a name like "Mine" is stored as given. A name that is empty, has no "=", contains a path
// or "..", or starts with "/" changes nothing.
TEST_F(DeviceCommandsTest, SetHookStoresOrRemovesByName)
{
    const struct {
        const char* text;
        const char* key;     // the key written or removed; none when refused
        const char* stored;  // none when removed
    } cases[] = {
        {"onClientBeforeBind.SER=logger %s", "/Events/onClientBeforeBind.SER", "logger %s"},
        {"onclientafterunbind.SER=a=b", "/Events/onclientafterunbind.SER", "a=b"},
        {"onClientBeforeBind.SER=REMOVE", "/Events/onClientBeforeBind.SER", nullptr},
        {"Mine=1", "Mine", "1"},
        {"onClientBeforeBind.SER", nullptr, nullptr},
        {"=x", nullptr, nullptr},
        {"onClientBeforeBind/../../General/SSLCAFile=x", nullptr, nullptr},
        {"onClientBeforeBind..x=x", nullptr, nullptr},
        {"/General/Language=x", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto before = side.application.values;
        // The hook event is posted directly, so no placeholder expansion takes place.
        postPayloadEvent(EVT_SET_CLIENT_DEVICE_HOOK, AddressConnIdStringPayload({1, 7}, c.text));
        dispatch();
        if (c.key == nullptr)
            EXPECT_EQ(side.application.values, before);
        else if (c.stored == nullptr)
            EXPECT_FALSE(side.application.has(c.key));
        else
            EXPECT_EQ(side.application.valueOf(c.key), c.stored);
    }
}

// The word before the first comma picks the target without regard to case, and the rest is passed
// on, so "a,b" stays whole. An empty rest, a missing comma or an unknown word posts nothing.
TEST_F(DeviceCommandsTest, CustomCommandsGoToTheDriverOrTheTracing)
{
    const struct {
        const char* text;
        int eventId; // 0: nothing
        const char* rest;
    } cases[] = {
        {"DRIVER,list", EVT_DRIVER_COMMAND, "list"},
        {"driver,a,b", EVT_DRIVER_COMMAND, "a,b"},
        {"DRIVER,", 0, nullptr},
        {"USER,on", EVT_SET_TRACE_MESSAGES, "on"},
        {"User,", 0, nullptr},
        {"OTHER,x", 0, nullptr},
        {"DRIVER", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        recorder.clear();
        // The creation count is reset per case, so a driver command must create the driver exactly
        // once.
        driverCreations = 0;
        StringPayload command;
        command.string = c.text;
        postPayloadEvent(EVT_CUSTOM_COMMAND, command);
        dispatch();
        if (c.eventId == 0) {
            EXPECT_TRUE(recorder.ids().empty());
            EXPECT_EQ(driverCreations, 0);
            continue;
        }
        ASSERT_EQ(recorder.ids(), std::vector<int>{c.eventId});
        EXPECT_EQ(driverCreations, c.eventId == EVT_DRIVER_COMMAND ? 1 : 0);
    }
}

// A power cycle switches the port off at once; the timer later switches it back on for the same
// device.
TEST_F(DeviceCommandsTest, PowerCycleSwitchesOffAndOnTwoSecondsLater)
{
    const auto start = std::chrono::steady_clock::now();
    postPayloadEvent(EVT_POWER_CYCLE_PORT, qualified({1, 7}));
    dispatch();
    auto power = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].on, 0);
    // The test waits for the second port-power event, which only the timer's delayed step can
    // post.
    ASSERT_TRUE(waitForEvent(recorder, EVT_PORT_POWER_CONTROL, 10, 2));
    // The bound of 1900 ms leaves a 100 ms margin under the two-second delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    power = recorder.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    EXPECT_EQ(power[1].on, 1);
    EXPECT_EQ(power[1].address, 7u);
    EXPECT_EQ(power[1].connectionId, 1);
}

// An acknowledgement with result 0 logs nothing. Result -3 logs exactly one error, which quotes
// the code.
TEST_F(DeviceCommandsTest, AFailedPortPowerSwitchIsLoggedAsAnError)
{
    CapturedLog log;
    PortPowerControlAckPayload ack(DeviceId{1, 7}, 0);
    postPayloadEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
    ack.result = -3;
    postPayloadEvent(EVT_PORT_POWER_CONTROL_ACK, ack);
    dispatch();
    EXPECT_EQ(log.count(), 1u);
    EXPECT_TRUE(log.contains(wxLOG_Error, "Error -3 switching port power, please see server log for more details"));
}

} // namespace
