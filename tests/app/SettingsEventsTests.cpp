/*
 * Checks SettingsEvents, whose handlers react to posted settings events: the lookup switches, the
 * tracing switch, device renames and the service-install check. The fixture binds those handlers
 * for the life of each test and unbinds them afterwards. It hands them a DeviceSide's application
 * and records, a tracing flag and a callback reporting how many devices are in use, and it records
 * the events they send back. post queues an event and then dispatches it, so its effects are
 * visible when post returns.
 */
#include "app/service/SettingsEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "DeviceTestSupport.h"
#include "app/MessageTexts.h"

using namespace devicetest;

namespace {

using Control = std::pair<wxString, std::int32_t>;

class SettingsEventsTest : public testing::Test {
protected:
    SettingsEventsTest() { settings.bindEventHandlers(true); }
    ~SettingsEventsTest() override { settings.bindEventHandlers(false); }

    void post(int id)
    {
        postEvent(id);
        dispatch();
    }

    // Collects the name and state of each recorded lookup-state control event in the order sent,
    // so a case can compare the whole sequence.
    std::vector<Control> controls() const
    {
        std::vector<Control> sent;
        for (const auto& control : recorder.payloads<LookupStateControlEvent>(EVT_LOOKUP_STATE_CONTROL))
            sent.emplace_back(control.name, control.state);
        return sent;
    }

    // side, tracing and inUse are declared before settings because its Context is built from them.
    DeviceSide side;
    std::atomic<bool> tracing{false};
    std::size_t inUse = 0;
    // The lambda reads inUse on every call, so a test changes what the handlers see by assigning
    // to inUse.
    SettingsEvents settings{SettingsEvents::Context{side.application, side.records, tracing, [this] { return inUse; }}};
    // Only events of these four ids are recorded.
    EventRecorder recorder{{EVT_LOOKUP_STATE_CONTROL, EVT_SET_DEVICE_NICKNAME, EVT_MESSAGE_BOX, EVT_APP_EXIT_REQUEST}};
};

// Each switch writes the opposite of what it read and starts (0) or stops (1) its services.
TEST_F(SettingsEventsTest, LookupSwitchesFlipTheirKeyAndStartOrStopTheirServices)
{
    // A stored value of nullopt leaves the key absent. Auto find drives two controls, and each
    // reverse switch drives one. With AutoFind absent, the application's autoFindSwitch decides
    // what is read, so the same absent key is written as "1" in the first row and "0" in the
    // second.
    const struct {
        const char* name;
        int event;
        const char* key;
        std::optional<const char*> stored;
        bool autoFindSwitch;
        const char* written;
        std::vector<Control> posted;
    } cases[] = {
        {"autofind absent with switch e", EVT_TOGGLE_AUTO_FIND, "/General/AutoFind", std::nullopt, false, "1",
         {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {"autofind absent", EVT_TOGGLE_AUTO_FIND, "/General/AutoFind", std::nullopt, true, "0",
         {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {"autofind off", EVT_TOGGLE_AUTO_FIND, "/General/AutoFind", "0", true, "1", {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {"apply autofind", EVT_APPLY_AUTO_FIND, "/General/AutoFind", "1", true, "0", {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {"reverse absent", EVT_SET_REVERSE_LOOKUP, "/General/ReverseLookup", std::nullopt, true, "1", {{"Reverse", 0}}},
        {"reverse on", EVT_SET_REVERSE_LOOKUP, "/General/ReverseLookup", "1", true, "0", {{"Reverse", 1}}},
        {"tls reverse absent", EVT_SET_SSL_REVERSE_LOOKUP, "/General/SSLReverseLookup", std::nullopt, true, "1",
         {{"SSLReverse", 0}}},
        {"tls reverse on", EVT_SET_SSL_REVERSE_LOOKUP, "/General/SSLReverseLookup", "1", true, "0", {{"SSLReverse", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the recorder and the key makes each case start from its own stored value only.
        recorder.clear();
        side.application.values.erase(c.key);
        if (c.stored)
            side.application.values[c.key] = *c.stored;
        side.application.autoFindSwitch = c.autoFindSwitch;
        post(c.event);
        EXPECT_EQ(side.application.valueOf(c.key), c.written);
        EXPECT_EQ(controls(), c.posted);
    }
}

// Only the exact lower-case texts change the flag. Other letter case, a trailing space or an empty
// text leave it as it was, and the empty case starting from true shows the flag is not reset.
TEST_F(SettingsEventsTest, OnlyTheTwoExactTextsSwitchTracing)
{
    const struct {
        const char* text;
        bool before;
        bool after;
    } cases[] = {
        {"traceMsgs=on", false, true}, {"traceMsgs=off", true, false}, {"traceMsgs=ON", false, false},
        {"traceMsgs=on ", false, false}, {"", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tracing = c.before;
        postTextEvent(EVT_SET_TRACE_MESSAGES, c.text);
        dispatch();
        EXPECT_EQ(tracing.load(), c.after);
    }
}

TEST_F(SettingsEventsTest, RenameQualifiesTheNicknameAsConfigured)
{
    // Connection 1 gets a device that the rename payloads below address as {1, 3}.
    side.addConnection(1, {deviceEvent(1, 3, 1)});
    // With both keys absent, the rename carries the device's vendor, product and serial.
    // Qualifying by address sends 0xFFFF for both ids and no serial. With both keys "0", the ids
    // are real but the serial is left empty.
    const struct {
        const char* name;
        std::optional<const char*> byAddress;
        std::optional<const char*> bySerial;
        std::uint16_t vendor;
        std::uint16_t product;
        const char* serial;
    } cases[] = {
        {"keys absent", std::nullopt, std::nullopt, 0x046d, 0x0001, "DS3"},
        {"by address", "1", "1", 0xFFFF, 0xFFFF, ""},
        {"not by serial", "0", "0", 0x046d, 0x0001, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        side.application.values.erase("/General/QualifyNicknameByAddress");
        side.application.values.erase("/General/QualifyNicknameBySerial");
        if (c.byAddress)
            side.application.values["/General/QualifyNicknameByAddress"] = *c.byAddress;
        if (c.bySerial)
            side.application.values["/General/QualifyNicknameBySerial"] = *c.bySerial;
        postPayloadEvent(EVT_DEVICE_RENAME, AddressConnIdStringPayload({1, 3}, "Desk camera"));
        dispatch();
        const auto sent = recorder.payloads<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, 3u);
        EXPECT_EQ(sent[0].connectionId, 1u);
        EXPECT_EQ(sent[0].idVendor, c.vendor);
        EXPECT_EQ(sent[0].idProduct, c.product);
        EXPECT_EQ(sent[0].deviceSerial, c.serial);
        EXPECT_EQ(sent[0].nickname, "Desk camera");
    }
}

TEST_F(SettingsEventsTest, RenameOfAnUnknownDeviceOrWithAnotherPayloadSendsNothing)
{
    side.addConnection(1, {deviceEvent(1, 3, 1)});
    CapturedLog log;
    // Address 4 on connection 1 and address 3 on connection 2 match no known device, so these
    // renames send nothing.
    postPayloadEvent(EVT_DEVICE_RENAME, AddressConnIdStringPayload({1, 4}, "x"));
    postPayloadEvent(EVT_DEVICE_RENAME, AddressConnIdStringPayload({2, 3}, "x"));
    postPayloadEvent(EVT_DEVICE_RENAME, qualified({1, 3}));
    postEvent(EVT_DEVICE_RENAME);
    dispatch();
    EXPECT_EQ(recorder.count(EVT_SET_DEVICE_NICKNAME), 0u);
    EXPECT_EQ(log.count(), 2u); // the two events without their payload, once each
}

TEST_F(SettingsEventsTest, InstallServiceCheckQuitsOnlyWithNoDeviceInUse)
{
    // With no device in use, the check asks to quit at once, without asking the user.
    post(EVT_INSTALL_SERVICE_CHECK);
    const auto exits = recorder.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_FALSE(exits[0].ask);

    recorder.clear();
    // One device in use turns the request to quit into an error box.
    inUse = 1;
    post(EVT_INSTALL_SERVICE_CHECK);
    EXPECT_EQ(recorder.count(EVT_APP_EXIT_REQUEST), 0u);
    const auto boxes = recorder.payloads<MessageBoxEvent>(EVT_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, translate("INSTALL_SERVICE_BUSY_USING_MSG"));
    EXPECT_EQ(boxes[0].style, MessageBoxEvent::kErrorStyle);
}

} // namespace
