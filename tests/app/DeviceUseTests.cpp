#include "app/service/DeviceUse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>
#include <wx/tokenzr.h>

#include "DeviceTestSupport.h"
#include "app/AutoUseKeys.h"
#include "app/MessageTexts.h"
#include "app/service/ClientHooks.h"

using namespace devicetest;

namespace {

const char kSavedPasswords[] = "/General/PresavedPasswords";
// The configured entry that connection 1 was dialled for.
const char kEntry[] = "host-SER:7575";

// Connection 1 of server SER offers device 3, bound by this client, and device 4, free.
class DeviceUseTest : public testing::Test {
protected:
    void SetUp() override { side.addConnection(1, {deviceEvent(1, 3, 3, true), deviceEvent(1, 4, 1)}); }

    void setFree(std::uint32_t address)
    {
        postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, address, 1));
        dispatch();
        recorder.clear();
    }

    void request(int id, std::uint32_t address, std::uint16_t connectionId = 1)
    {
        postPayloadEvent(id, qualified({connectionId, address}));
        dispatch();
    }

    void bindAck(std::uint32_t address, std::int32_t result)
    {
        BindAckEvent ack(DeviceId{1, address}, result);
        postPayloadEvent(EVT_BIND_ACK, ack);
        dispatch();
    }

    // The server's answer to a use request of this client for `address`.
    void answerUseRequest(std::uint32_t address, std::int32_t result)
    {
        side.records.useRequests().add(QualifiedAddressPayload(DeviceId{1, address}));
        bindAck(address, result);
    }

    void unbindAck(std::uint32_t address, std::int32_t result)
    {
        UnbindAckEvent ack(DeviceId{1, address}, result);
        postPayloadEvent(EVT_UNBIND_ACK, ack);
        dispatch();
    }

    // A password saved for the device on server SER's entry, and what that entry is given.
    void savePassword(const wxString& deviceKey, const wxString& password)
    {
        side.savedPasswords.add({deviceKey, kEntry}, password);
    }
    wxString savedPassword(const wxString& deviceKey) { return side.savedPasswords.find({deviceKey, kEntry}); }

    void givePassword(std::uint32_t address, std::uint16_t connectionId, const wxString& password)
    {
        AddressConnIdStringPayload given(DeviceId{connectionId, address}, password);
        postPayloadEvent(EVT_DEVICE_PASSWORD_REQUIRED, given);
        dispatch();
    }

    // Each hook point and form of `address` appends its own name to the journal.
    void configureHooks(std::uint32_t address)
    {
        const char* points[] = {"beforeBind", "afterBind", "beforeUnbind", "afterUnbind"};
        const ClientHooks::Point values[] = {ClientHooks::Point::beforeBind, ClientHooks::Point::afterBind,
                                             ClientHooks::Point::beforeUnbind, ClientHooks::Point::afterUnbind};
        for (int point = 0; point < 4; ++point) {
            const auto keys = ClientHooks::hookKeys(values[point], "SER", deviceEvent(1, address, 1));
            for (int form = 0; form < 3; ++form)
                side.application.values[keys[form]] = wxString::Format("echo %s%d >> '%s'", points[point], form,
                                                                       journal.string());
        }
    }

    // The hooks run since the last look, once they have ended.
    std::string hooksRun()
    {
        side.awaitHooks();
        const std::string text = readFile(journal);
        std::filesystem::remove(journal);
        return text;
    }

    AutoUseKeys keysOf(std::uint32_t address) { return AutoUseKeys("SER", deviceEvent(1, address, 1)); }

    std::vector<wxString> messageBoxes()
    {
        std::vector<wxString> texts;
        for (const auto& box : recorder.payloads<MessageBoxEvent>(EVT_MESSAGE_BOX_COALESCABLE)) {
            EXPECT_EQ(box.style, MessageBoxEvent::kErrorStyle);
            texts.push_back(box.text);
        }
        return texts;
    }

    DeviceSide side;
    std::filesystem::path journal = side.dir.path / "journal";
    EventRecorder recorder{{EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE, EVT_MESSAGE_BOX_COALESCABLE,
                            EVT_REQUEST_DEVICE_PASSWORD, EVT_USE_DEVICE_WITH_PASSWORD,
                            EVT_DEVICE_PASSWORD_REQUIRED, EVT_REQUEST_USE_DEVICE}};
};

TEST_F(DeviceUseTest, UseRequestRunsEveryBeforeBindHookThenAsksTheServer)
{
    setFree(3);
    configureHooks(4);
    request(EVT_REQUEST_USE_DEVICE, 4);
    EXPECT_EQ(hooksRun(), "beforeBind0\nbeforeBind1\nbeforeBind2\n");
    const auto asked = recorder.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].address, 4u);
    EXPECT_EQ(asked[0].connectionId, 1);
    EXPECT_EQ(side.driverCreations, 1);

    // The driver is made once only.
    request(EVT_REQUEST_USE_DEVICE, 4);
    EXPECT_EQ(side.driverCreations, 1);
}

std::size_t refusalsIn(CapturedLog& log)
{
    std::size_t refusals = 0;
    for (const auto& record : log.records())
        refusals += record.level == wxLOG_Error &&
                    record.text == "Please stop using the device first before trying to use another";
    return refusals;
}

TEST_F(DeviceUseTest, OnlyOneDeviceAtATime)
{
    CapturedLog log;
    request(EVT_REQUEST_USE_DEVICE, 4);
    request(EVT_REQUEST_USE_DEVICE, 3); // the one in use, too
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 0u);
    // The second refusal within the second is counted, not logged again.
    EXPECT_EQ(refusalsIn(log), 1u);
}

// A use that is pending, with its hooks still running or its server's answer outstanding,
// holds back no other device: the other's hooks run and its server is asked. Only a device
// in use (its server says so, or the driver presents it) refuses the next use.
TEST_F(DeviceUseTest, APendingUseHoldsBackNoOtherDevice)
{
    setFree(3);
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 5, 1));
    dispatch();
    const std::filesystem::path gate = side.dir.path / "gate";
    const wxString key = ClientHooks::hookKeys(ClientHooks::Point::beforeBind, "SER", deviceEvent(1, 4, 1))[0];
    side.application.values[key] = "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done";
    const wxString keyOf5 = ClientHooks::hookKeys(ClientHooks::Point::beforeBind, "SER", deviceEvent(1, 5, 1))[0];
    side.application.values[keyOf5] = "echo five >> '" + journal.string() + "'";
    CapturedLog log;

    request(EVT_REQUEST_USE_DEVICE, 4);
    request(EVT_REQUEST_USE_DEVICE, 5); // while the hook of 4 runs: queued behind it
    std::ofstream(gate).put('\n');
    EXPECT_EQ(hooksRun(), "five\n");
    request(EVT_REQUEST_USE_DEVICE, 5); // both servers' answers outstanding
    EXPECT_EQ(hooksRun(), "five\n");
    auto asked = recorder.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].address, 4u);
    EXPECT_EQ(asked[1].address, 5u);
    EXPECT_EQ(asked[2].address, 5u);
    EXPECT_EQ(side.records.useRequests().size(), 2u);
    EXPECT_EQ(refusalsIn(log), 0u);

    // Presented from its bind acknowledgement on, before its server's state says so.
    side.presented = {{1, 4}};
    request(EVT_REQUEST_USE_DEVICE, 5);
    EXPECT_EQ(hooksRun(), "");
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 3u);
    EXPECT_EQ(refusalsIn(log), 1u);
}

// A device bound while another was presented went back to its server: the use request has
// its answer, no after-bind hook runs, and a password the server took is kept.
TEST_F(DeviceUseTest, ADeviceBoundWhileAnotherIsPresentedRunsNoAfterBindHook)
{
    setFree(3);
    configureHooks(4);
    givePassword(4, 1, "given");
    side.records.useRequests().add(QualifiedAddressPayload(DeviceId{1, 4}));
    BindAckEvent ack(DeviceId{1, 4}, 0);
    ack.released = true;
    postPayloadEvent(EVT_BIND_ACK, ack);
    dispatch();
    EXPECT_EQ(hooksRun(), "");
    EXPECT_EQ(side.records.useRequests().size(), 0u);
    EXPECT_EQ(side.records.pendingPasswords().size(), 0u);
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 0u) << "the protocol handler has asked already";
}

// A device that came into use while the hooks of another ran: the server is not asked for
// the other, and its use is no longer pending.
TEST_F(DeviceUseTest, UseIsCheckedAgainWhenItsHooksHaveEnded)
{
    setFree(3);
    const std::filesystem::path gate = side.dir.path / "gate";
    const wxString key = ClientHooks::hookKeys(ClientHooks::Point::beforeBind, "SER", deviceEvent(1, 4, 1))[0];
    side.application.values[key] = "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done";
    CapturedLog log;
    request(EVT_REQUEST_USE_DEVICE, 4);
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 3, true));
    dispatch();
    std::ofstream(gate).put('\n');
    side.awaitHooks();
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 0u);
    EXPECT_EQ(refusalsIn(log), 1u);

    setFree(3);
    request(EVT_REQUEST_USE_DEVICE, 3);
    side.awaitHooks();
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 1u);
}

TEST_F(DeviceUseTest, NoDriverNoUseAndNothingLogged)
{
    setFree(3);
    side.driverCanStart = false;
    CapturedLog log;
    request(EVT_REQUEST_USE_DEVICE, 4);
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 0u);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(DeviceUseTest, UnknownDeviceIsNotRequested)
{
    setFree(3);
    configureHooks(9);
    request(EVT_REQUEST_USE_DEVICE, 9);
    request(EVT_REQUEST_USE_DEVICE, 4, 2);
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 0u);
    EXPECT_EQ(hooksRun(), "");
}

TEST_F(DeviceUseTest, ReleasingAHeldDeviceSwitchesItsAutoUseOff)
{
    configureHooks(3);
    const AutoUseKeys keys = keysOf(3);
    side.application.values[keys.keys[AutoUseKeys::devicePort]] = "1";
    side.application.values[keys.keys[AutoUseKeys::all]] = "1";
    side.application.values[keys.keys[AutoUseKeys::port]] = "2";
    request(EVT_REQUEST_STOP_USING_DEVICE, 3);

    EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::devicePort]), "0");
    EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::all]), "0");
    EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::port]), "2");
    EXPECT_FALSE(side.application.has(keys.keys[AutoUseKeys::device]));
    EXPECT_FALSE(side.application.has(keys.keys[AutoUseKeys::server]));
    EXPECT_EQ(hooksRun(), "beforeUnbind0\n");
    const auto released = recorder.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].address, 3u);
}

TEST_F(DeviceUseTest, ReleasingADeviceNotHeldNeedsAdminOrDaemon)
{
    configureHooks(4);
    side.application.values[keysOf(4).keys[AutoUseKeys::all]] = "1";
    request(EVT_REQUEST_STOP_USING_DEVICE, 4);
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 0u);
    EXPECT_EQ(hooksRun(), "");

    side.admin = true;
    request(EVT_REQUEST_STOP_USING_DEVICE, 4);
    EXPECT_EQ(hooksRun(), "beforeUnbind0\n");
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 1u);
    EXPECT_EQ(side.application.valueOf(keysOf(4).keys[AutoUseKeys::all]), "1");

    // Not in the records: the server decides, no hook.
    request(EVT_REQUEST_STOP_USING_DEVICE, 8, 5);
    EXPECT_EQ(recorder.count(EVT_PERFORM_STOP_USING_DEVICE), 2u);
}

// Only an answer to this client's own use request runs the hook: a server cannot run it when
// it likes.
TEST_F(DeviceUseTest, AfterBindHookRunsOnlyForTheAnswerToAUseRequest)
{
    setFree(3);
    configureHooks(3);
    bindAck(3, 0);
    EXPECT_EQ(hooksRun(), "");

    request(EVT_REQUEST_USE_DEVICE, 3);
    EXPECT_EQ(hooksRun(), "beforeBind0\nbeforeBind1\nbeforeBind2\n");
    bindAck(3, 0);
    EXPECT_EQ(hooksRun(), "afterBind0\n");
    // Answered once: a second acknowledgement is unasked again.
    bindAck(3, 0);
    EXPECT_EQ(hooksRun(), "");

    // A failed answer ends the request too.
    request(EVT_REQUEST_USE_DEVICE, 3);
    hooksRun();
    bindAck(3, 8);
    bindAck(3, 0);
    EXPECT_EQ(hooksRun(), "");

    // A use with a password is a use request as well; address 0 runs nothing.
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload({1, 3}, "pw"));
    dispatch();
    bindAck(3, 0);
    EXPECT_EQ(hooksRun(), "afterBind0\n");
    bindAck(0, 0);
    EXPECT_EQ(hooksRun(), "");
}

// A hook may take its time; the records stay free for the other threads meanwhile.
TEST_F(DeviceUseTest, HooksRunWithoutTheRecordsLock)
{
    setFree(3);
    const auto started = side.dir.path / "started";
    const auto taken = side.dir.path / "taken";
    const auto keys = ClientHooks::hookKeys(ClientHooks::Point::beforeBind, "SER", deviceEvent(1, 3, 1));
    side.application.values[keys[0]] = wxString::Format(
        "touch '%s'; i=0; while [ ! -e '%s' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
        "[ -e '%s' ] && echo free >> '%s'",
        started.string(), taken.string(), taken.string(), journal.string());
    std::thread other([&] {
        for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        side.records.withRecords([](const ConnectionStates&) { return 0; });
        std::ofstream(taken.string()).put('x');
    });
    request(EVT_REQUEST_USE_DEVICE, 3);
    other.join();
    EXPECT_EQ(hooksRun(), "free\n");
    EXPECT_EQ(recorder.count(EVT_PERFORM_USE_DEVICE), 1u);
}

// Whatever its result; a server can send such failures at any rate, so the ones within the
// second of the first are counted, not shown.
TEST_F(DeviceUseTest, BindFailureWithoutAddressReportsAnError)
{
    for (const std::int32_t result : {1, 4, 8}) {
        bindAck(0, result);
    }
    EXPECT_EQ(messageBoxes(), std::vector<wxString>(1, wxString::Format(translate("ERROR_USING_DEVICE"), "")));
}

// What a failed bind of device 4 does, by result and by which auto-use keys were on.
TEST_F(DeviceUseTest, BindFailurePolicy)
{
    struct Case {
        std::int32_t result;
        std::vector<AutoUseKeys::Form> on;
        bool serverWideOff;   // "/AutoShare/All" and the server key written "0"
        bool deviceKeysOff;   // the three device keys written "0"
        std::vector<wxString> boxes;
        std::size_t passwordRequests;
    };
    const AutoUseKeys keys = keysOf(4);
    const Case cases[] = {
        {8, {AutoUseKeys::all}, true, true, {}, 0},
        {8, {}, false, false, {}, 0},
        {4, {AutoUseKeys::all}, false, true, {}, 0},
        {4, {AutoUseKeys::device}, false, true, {translate("NOT_AUTHORIZED")}, 0},
        {4, {}, false, false, {translate("NOT_AUTHORIZED")}, 0},
        {1, {}, false, false, {wxString::Format(translate("ERROR_USING_DEVICE"), "")}, 0},
        {6, {AutoUseKeys::device}, true, true, {}, 1},
        {7, {}, false, false, {}, 1},
        {5, {AutoUseKeys::server}, true, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result << ", keys on " << c.on.size());
        side.application.values.clear();
        recorder.clear();
        for (const auto form : c.on)
            side.application.values[keys.keys[form]] = "1";
        CapturedLog log;
        answerUseRequest(4, c.result);

        for (const auto form : {AutoUseKeys::all, AutoUseKeys::server}) {
            const bool wasOn = std::find(c.on.begin(), c.on.end(), form) != c.on.end();
            EXPECT_EQ(side.application.valueOf(keys.keys[form]), c.serverWideOff ? "0" : wasOn ? "1" : "");
        }
        for (const auto form : {AutoUseKeys::devicePort, AutoUseKeys::device, AutoUseKeys::port})
            EXPECT_EQ(side.application.valueOf(keys.keys[form]), c.deviceKeysOff ? "0" : "");
        EXPECT_EQ(messageBoxes(), c.boxes);
        EXPECT_EQ(recorder.count(EVT_REQUEST_DEVICE_PASSWORD), c.passwordRequests);
        if (c.result == 4 && c.boxes.empty()) {
            EXPECT_TRUE(log.contains(wxLOG_Message, wxString::Format(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"),
                                                                          "host-SER", "Product 4")));
        }
    }
}

// A failed bind that answers no use request of this client changes nothing: the server
// cannot make it retry, send a saved password, ask for one or switch auto-use off.
TEST_F(DeviceUseTest, AnUnaskedBindFailureChangesNothing)
{
    setFree(3);
    savePassword("SER.4", "saved pw");
    const AutoUseKeys keys = keysOf(4);
    side.application.values[keys.keys[AutoUseKeys::all]] = "1";
    side.application.values["/General/RetryAutoUseDelaySec"] = "0";
    const auto before = side.application.values;
    for (const std::int32_t result : {1, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(result);
        recorder.clear();
        bindAck(4, result);
        EXPECT_EQ(side.application.values, before);
        EXPECT_TRUE(messageBoxes().empty());
        EXPECT_EQ(recorder.count(EVT_USE_DEVICE_WITH_PASSWORD), 0u);
        EXPECT_EQ(recorder.count(EVT_REQUEST_DEVICE_PASSWORD), 0u);
    }
    EXPECT_FALSE(waitForEvent(recorder, EVT_REQUEST_USE_DEVICE, 1)); // no retry comes either
}

TEST_F(DeviceUseTest, ServerErrorOnAnAutoUsedDeviceIsRetried)
{
    const AutoUseKeys keys = keysOf(4);
    side.application.values[keys.keys[AutoUseKeys::port]] = "1";
    side.application.values["/General/RetryAutoUseDelaySec"] = "0";
    CapturedLog log;
    const auto start = std::chrono::steady_clock::now();
    answerUseRequest(4, 1);
    EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::port]), "1");
    EXPECT_TRUE(messageBoxes().empty());
    EXPECT_TRUE(log.contains(wxLOG_Message, "Retrying to use device at address 4 on server server-SER "
                                                 "(host-SER:7575), the previous bind failed with an error "
                                                 "(see server log)"));
    EXPECT_EQ(recorder.count(EVT_REQUEST_USE_DEVICE), 0u);
    ASSERT_TRUE(waitForEvent(recorder, EVT_REQUEST_USE_DEVICE, 5));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.95);
}

TEST_F(DeviceUseTest, SavedPasswordIsSentOnceThenForgotten)
{
    setFree(3);
    savePassword("SER.4", "saved pw");
    CapturedLog log;
    answerUseRequest(4, 6);
    const auto sent = recorder.payloads<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, 4u);
    EXPECT_EQ(sent[0].string, "saved pw");
    EXPECT_TRUE(log.contains(wxLOG_Message, "Sending presaved password for device 4 on connection 1"));
    EXPECT_FALSE(log.containsPart("saved pw"));
    EXPECT_EQ(recorder.count(EVT_REQUEST_DEVICE_PASSWORD), 0u);

    // Refused again within 2 seconds: forgotten, and a front end is asked.
    side.now += 1999;
    answerUseRequest(4, 7);
    EXPECT_EQ(recorder.count(EVT_USE_DEVICE_WITH_PASSWORD), 1u);
    EXPECT_EQ(recorder.ids(), (std::vector<int>{EVT_USE_DEVICE_WITH_PASSWORD, EVT_DEVICE_PASSWORD_REQUIRED,
                                                EVT_REQUEST_DEVICE_PASSWORD}));
    const auto asked = recorder.payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].refused, 1);
    EXPECT_EQ(savedPassword("SER.4"), "");
}

TEST_F(DeviceUseTest, SavedPasswordRefusedLaterIsSentAgain)
{
    setFree(3);
    savePassword("SER.4", "saved pw");
    answerUseRequest(4, 6);
    side.now += 2000;
    answerUseRequest(4, 6);
    EXPECT_EQ(recorder.count(EVT_USE_DEVICE_WITH_PASSWORD), 2u);
    EXPECT_EQ(recorder.count(EVT_REQUEST_DEVICE_PASSWORD), 0u);
    EXPECT_EQ(savedPassword("SER.4"), "saved pw");
}

TEST_F(DeviceUseTest, AutoUsedDeviceWithASavedPasswordKeepsAutoUse)
{
    setFree(3);
    savePassword("SER.4", "saved pw");
    const AutoUseKeys keys = keysOf(4);
    side.application.values[keys.keys[AutoUseKeys::all]] = "1";
    answerUseRequest(4, 6);
    EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::all]), "1");
    EXPECT_FALSE(side.application.has(keys.keys[AutoUseKeys::devicePort]));
    EXPECT_EQ(recorder.count(EVT_USE_DEVICE_WITH_PASSWORD), 1u);
    EXPECT_TRUE(messageBoxes().empty());
}

// Other connections of servers that name themselves SER, each offering device 4: the
// password saved on connection 1's entry goes only to a connection dialled for that entry
// or to one whose certificate verified. To any other the device is as if none were saved:
// a front end is asked, and its auto-use is switched off.
TEST_F(DeviceUseTest, SavedPasswordGoesOnlyToItsEntryOrAVerifiedServer)
{
    setFree(3);
    savePassword("SER.4", "saved pw");
    struct Case {
        const char* name;
        wxString configuredEntry;
        bool secure;
        bool sent;
    };
    const Case cases[] = {
        {"another entry", "other-host:7576", false, false},
        {"an announced server", "", false, false},
        {"the same entry again", kEntry, false, true},
        {"an announced server whose certificate verified", "", true, true},
        {"another entry whose certificate verified", "other-host:7574", true, true},
    };
    const AutoUseKeys keys = keysOf(4);
    std::uint16_t connectionId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++connectionId;
        ConnectionEvent connection = connectionEvent(connectionId, 3);
        connection.configuredEntry = c.configuredEntry;
        connection.secure = c.secure;
        postPayloadEvent(EVT_CONNECTION_STATE, connection);
        postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(connectionId, 4, 1));
        dispatch();
        side.application.values[keys.keys[AutoUseKeys::all]] = "1";
        recorder.clear();
        CapturedLog log;
        side.records.useRequests().add(QualifiedAddressPayload(DeviceId{connectionId, 4}));
        postPayloadEvent(EVT_BIND_ACK, BindAckEvent(DeviceId{connectionId, 4}, 6));
        dispatch();

        const auto sent = recorder.payloads<AddressConnIdStringPayload>(EVT_USE_DEVICE_WITH_PASSWORD);
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].connectionId, connectionId);
        }
        EXPECT_EQ(recorder.count(EVT_REQUEST_DEVICE_PASSWORD), c.sent ? 0u : 1u);
        EXPECT_EQ(side.application.valueOf(keys.keys[AutoUseKeys::all]), c.sent ? "1" : "0");
        EXPECT_FALSE(log.containsPart("saved pw"));
        // The use with the password waits for its answer; the next case's use is not held back.
        side.records.useRequests().removeFirst(DeviceId{connectionId, 4});
    }
    // Nobody took it from its entry.
    EXPECT_EQ(savedPassword("SER.4"), "saved pw");
}

// A password given on a connection belongs to the entry it was dialled for; one given on an
// announced server goes later only to servers whose certificate verified.
TEST_F(DeviceUseTest, GivenPasswordBelongsToItsConnectionsEntry)
{
    ConnectionEvent announced = connectionEvent(2, 3);
    announced.configuredEntry = "";
    postPayloadEvent(EVT_CONNECTION_STATE, announced);
    dispatch();
    givePassword(5, 1, "on the entry");
    bindAck(5, 0);
    givePassword(5, 2, "announced");
    postPayloadEvent(EVT_BIND_ACK, BindAckEvent(DeviceId{2, 5}, 0));
    dispatch();

    EXPECT_EQ(savedPassword("SER.5"), "on the entry");
    EXPECT_EQ(side.savedPasswords.find({"SER.5", "other-host:7576"}), "");
    EXPECT_EQ(side.savedPasswords.find({"SER.5", ""}), "");
    EXPECT_EQ(side.savedPasswords.find({"SER.5", "", true}), "on the entry");
    // The entry's own is forgotten first; then a verified server still has the other.
    EXPECT_TRUE(side.savedPasswords.removeFirst({"SER.5", kEntry}));
    EXPECT_EQ(savedPassword("SER.5"), "");
    EXPECT_EQ(side.savedPasswords.find({"SER.5", "", true}), "announced");
}

TEST_F(DeviceUseTest, GivenPasswordIsSavedWhenTheBindWorks)
{
    givePassword(5, 1, "first");
    givePassword(5, 1, "given"); // replaces the pending one
    ASSERT_EQ(side.records.pendingPasswords().size(), 1u);
    bindAck(5, 0); // device 5 is not listed: still saved, the record's server names it
    EXPECT_EQ(savedPassword("SER.5"), "given");
    EXPECT_EQ(side.records.pendingPasswords().size(), 0u);

    givePassword(5, 1, "given");
    bindAck(5, 0);
    EXPECT_EQ(wxStringTokenize(side.application.valueOf(kSavedPasswords), ",").size(), 2u);

    // A pending password of a connection without a record is dropped, not saved.
    givePassword(6, 9, "other");
    BindAckEvent ack(DeviceId{9, 6}, 0);
    postPayloadEvent(EVT_BIND_ACK, ack);
    dispatch();
    EXPECT_EQ(side.records.pendingPasswords().size(), 0u);
    EXPECT_FALSE(side.application.valueOf(kSavedPasswords).Contains("other"));
}

TEST_F(DeviceUseTest, EmptyPasswordForgets)
{
    savePassword("SER.4", "a");
    savePassword("SER.5", "b");
    givePassword(4, 1, "pending");
    givePassword(4, 1, "");
    EXPECT_EQ(side.records.pendingPasswords().size(), 0u);
    EXPECT_EQ(savedPassword("SER.4"), "");
    EXPECT_EQ(savedPassword("SER.5"), "b");

    givePassword(7, 1, "pending");
    givePassword(0, 0, "");
    EXPECT_EQ(side.records.pendingPasswords().size(), 0u);
    EXPECT_EQ(side.application.valueOf(kSavedPasswords), "");
}

TEST_F(DeviceUseTest, KickedOffADeviceHeld)
{
    configureHooks(3);
    CapturedLog log;
    // An ordinary release of the device held: only the hook.
    unbindAck(3, 0);
    EXPECT_EQ(side.records.kickedDevices().size(), 0u);
    EXPECT_EQ(hooksRun(), "afterUnbind0\n");

    unbindAck(3, 2);
    EXPECT_TRUE(log.contains(wxLOG_Message, "You were just kicked off 'Product 3'"));
    EXPECT_NE(side.records.kickedDevices().findFirst({1, 3}), nullptr);
    EXPECT_EQ(hooksRun(), "afterUnbind0\n");
}

// The after-unbind hook runs for a device this client holds or asked to release, never for
// a server's unbind of a device that was not this client's.
TEST_F(DeviceUseTest, AfterUnbindHookRunsOnlyForDevicesOfThisClient)
{
    setFree(3);
    configureHooks(3);
    unbindAck(3, 0);
    unbindAck(3, 2);
    EXPECT_EQ(hooksRun(), "");
    EXPECT_EQ(side.records.kickedDevices().size(), 0u);

    side.admin = true;
    request(EVT_REQUEST_STOP_USING_DEVICE, 3);
    EXPECT_EQ(hooksRun(), "beforeUnbind0\n");
    unbindAck(3, 0);
    EXPECT_EQ(hooksRun(), "afterUnbind0\n");
    unbindAck(3, 0);
    EXPECT_EQ(hooksRun(), "");

    // A request whose connection closes is forgotten with it.
    request(EVT_REQUEST_STOP_USING_DEVICE, 3);
    side.awaitHooks();
    EXPECT_EQ(side.records.releaseRequests().size(), 1u);
    postPayloadEvent(EVT_CONNECTION_STATE, connectionEvent(1, 8));
    dispatch();
    EXPECT_EQ(side.records.releaseRequests().size(), 0u);
}

TEST_F(DeviceUseTest, KeyPasswordRequestIsAnsweredEmpty)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;
    GetPasswordPayload request;
    request.prompt = "key password";
    request.mutex = &mutex;
    request.condition = &condition;
    request.done = &done;
    request.answer = &answer;

    bool woke = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> guard(mutex);
        woke = condition.wait_for(guard, std::chrono::seconds(5), [&] { return done; });
    });
    CapturedLog log;
    postPayloadEvent(EVT_GET_SSL_PASSWORD, request);
    dispatch();
    worker.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(answer.empty());
    EXPECT_TRUE(log.contains(wxLOG_Message, "Unable to get password with no GUI"));
}

// The protocol handlers take a use with a password; it is held back before them while this
// client may not use a device.
TEST_F(DeviceUseTest, UseWithPasswordTakesTheUseRequestsFirstSteps)
{
    EventRecorder protocolHandler({EVT_USE_DEVICE_WITH_PASSWORD});
    AddressConnIdStringPayload use(DeviceId{1, 4}, "pw");

    // No driver can be made.
    setFree(3);
    side.driverCanStart = false;
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, use);
    dispatch();
    EXPECT_EQ(protocolHandler.count(EVT_USE_DEVICE_WITH_PASSWORD), 0u);

    // Another device is in use.
    side.driverCanStart = true;
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 3, 3, true));
    dispatch();
    CapturedLog log;
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, use);
    dispatch();
    EXPECT_EQ(protocolHandler.count(EVT_USE_DEVICE_WITH_PASSWORD), 0u);
    EXPECT_TRUE(log.contains(wxLOG_Error, "Please stop using the device first before trying to use another"));

    setFree(3);
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, use);
    dispatch();
    EXPECT_EQ(protocolHandler.count(EVT_USE_DEVICE_WITH_PASSWORD), 1u);
    EXPECT_EQ(side.driverCreations, 1);
}

} // namespace
