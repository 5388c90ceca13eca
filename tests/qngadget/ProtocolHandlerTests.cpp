// The protocol handler of real connections to fake servers on loopback: what the server's
// messages become, and which server the client's requests reach.
#include <gtest/gtest.h>

#include <cstring>

#include "app/DeviceTable.h"
#include "app/DeviceTestSupport.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "fakeserver/DeviceMessages.h"
#include "fakeserver/Message.h"
#include "qngadget/ProtocolHandler.h"
#include "qngadget/ProtocolPayloads.h"
#include "net/MessageCatalogue.h"
#include "qngadget/SessionHarness.h"

using namespace sessiontest;
using devicetest::qualified;
using fakeserver::FakeServer;
using fakeserver::makeMessage;

namespace {

std::vector<std::uint8_t> le32(std::int32_t value)
{
    std::vector<std::uint8_t> bytes(4);
    fakeserver::writeU32(bytes, 0, static_cast<std::uint32_t>(value));
    return bytes;
}

// Takes the message by value and overwrites only the address field at kDeviceAddressOffset, so the
// caller's message is left as it was and the returned copy differs from it in those four bytes
// alone.
fakeserver::Message withAddress(fakeserver::Message message, std::uint32_t address)
{
    fakeserver::writeU32(message.bytes, fakeserver::kDeviceAddressOffset, address);
    return message;
}

// A high-speed device descriptor, as the bind answer carries it.
const std::vector<std::uint8_t> kDescriptors = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};

// The payload is the four-byte result code, one speed byte and the 18 descriptor bytes, 23 bytes
// in all. The same builder also gives the bytes the driver is expected to receive, so a change to
// this layout changes both the sent and the expected side.
fakeserver::Message bindAnswer(std::uint32_t address, std::int32_t code)
{
    std::vector<std::uint8_t> payload = le32(code);
    payload.push_back(2); // high speed
    payload.insert(payload.end(), kDescriptors.begin(), kDescriptors.end());
    return withAddress(makeMessage(MSG_BIND_ACK, payload), address);
}

// The messages of a type that the server received, running the client's events until
// `count` of them have arrived.
std::vector<fakeserver::Message> received(FakeServer& server, std::uint8_t type, std::size_t count = 1)
{
    // The server side is looked up again on each call, so several calls for one server read the
    // same connection's log, which keeps growing.
    auto side = server.waitForConnection(kWait);
    // The pump's result is not checked here: if `count` never arrives, whatever did arrive is
    // returned and the caller's size check fails instead. With `count` 0, as for server A below,
    // the condition holds at once and this only reads what has come so far.
    pumpUntil([&] { return side->log().count(type) >= count; });
    std::vector<fakeserver::Message> found;
    for (const auto& message : side->log().messages()) {
        if (message.type() == type)
            found.push_back(message);
    }
    return found;
}

// The lines of a rate-limited kind that the log accounts for: those written (holding
// `linePart`) and those its count lines (starting with `countPrefix`) say were left out.
unsigned long long linesAccounted(nettest::CapturedLog& log, const wxString& linePart, const wxString& countPrefix)
{
    // Each record adds one if it is a written line, or the number that a count line reports.
    unsigned long long lines = 0;
    for (const auto& record : log.records()) {
        wxString count;
        unsigned long long leftOut = 0;
        // For a count line, StartsWith stores the text after the prefix in `count`, and its first
        // word is read as a number. For example, a remainder that starts with "7 " adds 7. A count
        // line whose first word is not a number adds nothing.
        if (record.text.Contains(linePart))
            ++lines;
        else if (record.text.StartsWith(countPrefix, &count) && count.BeforeFirst(' ').ToULongLong(&leftOut))
            lines += leftOut;
    }
    return lines;
}

// Reads back the same field that withAddress writes, so a request's address can be compared with
// what the test asked for.
std::uint32_t addressOf(const fakeserver::Message& message)
{
    return fakeserver::readU32(message.bytes, fakeserver::kDeviceAddressOffset);
}

// Server B runs version 4.0.0 where server A keeps the default. `session` is declared last, so it
// is destroyed first, while both servers still exist.
class ProtocolHandlerTest : public testing::Test {
protected:
    FakeServer serverA{serverOptions("SERIAL-A")};
    FakeServer serverB{serverOptions("SERIAL-B", {4, 0, 0})};
    Session session;
};

} // namespace

TEST_F(ProtocolHandlerTest, ClientReadyIsTheFirstMessageAfterTheHello)
{
    session.connectTo(serverA, "SERIAL-A");
    const auto messages = serverA.waitForConnection(kWait)->log().messages();
    const auto ready = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& message) { return message.type() == MSG_CLIENT_READY; });
    ASSERT_NE(ready, messages.end());
    // A client-ready message is the header alone, with no payload.
    EXPECT_EQ(ready->bytes.size(), fakeserver::kMessageHeaderSize);
    // Every message before client ready must be of type 0 or type 10. Any other type sent earlier
    // fails this check and prints its number.
    for (auto before = messages.begin(); before != ready; ++before)
        EXPECT_TRUE(before->type() == 0 || before->type() == 10) << int(before->type());
}

TEST_F(ProtocolHandlerTest, BindAnswersBecomeEventsAndOnlyABoundDeviceReachesTheDriver)
{
    struct Case {
        std::int32_t code;
        int result; // -1: the busy event instead
    };
    // Each case maps a server code to the result the event carries. Codes 1, -1, -2 and -3 give 0
    // to 3, and -7 to -9 give 6 to 8. Code -6 gives the busy event instead. Every other code
    // listed, zero, positive or an unlisted negative, gives 4.
    const Case cases[] = {{1, 0}, {-1, 1}, {-2, 2}, {-3, 3}, {-7, 6}, {-8, 7}, {-9, 8},
                          {-6, -1}, {0, 4}, {2, 4}, {-4, 4}, {-5, 4}, {-10, 4}};
    EventRecorder events({EVT_BIND_ACK, EVT_DEVICE_BUSY});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    auto side = serverA.waitForConnection(kWait);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Every address is asked for before its answer is sent, so each answer is one the driver
        // wanted. Case i uses address 100 + i. The -6 case is the eighth, so it has address 107,
        // the busy address checked below.
        driver.noteUseRequest({id, static_cast<std::uint32_t>(100 + i)});
        side->send(bindAnswer(static_cast<std::uint32_t>(100 + i), cases[i].code));
    }
    // Every one of the 13 cases must give exactly one of the two events before the checks start.
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) + events.count(EVT_DEVICE_BUSY) == std::size(cases); }));

    const auto acks = events.of(EVT_BIND_ACK);
    // `next` walks the acks apart from `i`, because the busy case posts no ack. The acks are
    // checked in the order their answers were sent.
    std::size_t next = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].result < 0)
            continue;
        auto ack = payloadOf<BindAckEvent>(acks.at(next++));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->address, 100 + i);
        EXPECT_EQ(ack->connectionId, id);
        EXPECT_EQ(ack->result, cases[i].result) << "code " << cases[i].code;
    }
    auto busy = payloadOf<QualifiedAddressPayload>(events.of(EVT_DEVICE_BUSY).at(0));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->address, 107u);
    EXPECT_EQ(busy->connectionId, id);

    // The bound device arrives with the server's speed and descriptors as they were sent.
    auto bound = driver.waitFor(MSG_BIND_ACK);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address, 100u);
    EXPECT_EQ(bound->connectionId, id);
    // The driver receives the whole message unchanged: header, result, speed and descriptors.
    EXPECT_EQ(bound->bytes, bindAnswer(100, 1).bytes);
    // The pause gives any other answer time to reach the driver. Only the code-1 answer for
    // address 100 may have arrived.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(driver.taken().size(), 1u);
}

// Of the devices bound for this client, the driver gets the first that it asked for; one
// bound while that one holds the presentation goes back to its server at once, its event
// marked so, and one it never asked for goes nowhere.
TEST_F(ProtocolHandlerTest, OnlyTheFirstDeviceBoundReachesTheDriverAndTheNextGoesBack)
{
    EventRecorder events({EVT_BIND_ACK});
    const std::uint16_t idA = session.connectTo(serverA, "SERIAL-A");
    const std::uint16_t idB = session.connectTo(serverB, "SERIAL-B");
    RecordingDriver& driver = session.createDriver();
    auto sideA = serverA.waitForConnection(kWait);
    auto sideB = serverB.waitForConnection(kWait);
    // A asks for address 3 and B for address 4. Both are asked before either answer arrives.
    driver.noteUseRequest({idA, 3});
    driver.noteUseRequest({idB, 4});
    sideA->send(bindAnswer(3, 1));
    // The test waits until A's device holds the driver before B answers. That fixes which of the
    // two bound devices comes first.
    ASSERT_TRUE(driver.waitFor(MSG_BIND_ACK));
    sideB->send(bindAnswer(4, 1));
    sideB->send(bindAnswer(5, 1)); // never asked for
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) == 3; }));

    // Only B's address 4 is sent back to its server. Address 5 was never asked for, so no stop
    // message is sent for it.
    const auto released = received(serverB, MSG_STOP_USING_DEVICE);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(addressOf(released[0]), 4u);
    // A count of 0 only reads server A's log: its device kept the driver, so nothing was released
    // there.
    EXPECT_EQ(received(serverA, MSG_STOP_USING_DEVICE, 0).size(), 0u);
    const auto taken = driver.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].connectionId, idA);
    // All three binds succeeded, so each ack has result 0. Only B's address 4 is marked released;
    // the unrequested address 5 is not.
    for (const auto& event : events.of(EVT_BIND_ACK)) {
        const auto ack = payloadOf<BindAckEvent>(event);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->result, 0);
        EXPECT_EQ(ack->released, ack->connectionId == idB && ack->address == 4) << ack->address;
    }
}

// The handler takes exactly the types that the catalogue routes to it; every other type,
// known or not, is freed.
TEST(ProtocolHandlerTable, EntriesFollowTheCatalogue)
{
    // Checks all 256 type values. A type with no catalogue row, or whose row has any other route,
    // must not be dispatched.
    for (int type = 0; type < 256; ++type) {
        const MessageRow* row = findMessageRow(static_cast<std::uint8_t>(type));
        const bool taken = row != nullptr && (row->route == MessageRoute::event || row->route == MessageRoute::driverQueue ||
                                              row->route == MessageRoute::ignored);
        EXPECT_EQ(ProtocolHandler::dispatches(static_cast<std::uint8_t>(type)), taken) << type;
    }
}

// A server message one byte shorter than its row's minimum never reaches its entry: nothing
// reaches the driver and no event is posted. The first is logged whole, and each of the
// others is either logged or counted by the time the connection has gone. One that holds
// just its minimum is taken: a bind answer with its result alone still becomes an event.
TEST_F(ProtocolHandlerTest, MessagesShorterThanTheirRowAreDroppedBeforeTheirEntry)
{
    EventRecorder events({EVT_BIND_ACK, EVT_UNBIND_ACK, EVT_MESSAGE_BOX_COALESCABLE, EVT_DEVICE_STATE,
                          EVT_SERVER_CONFIG_CHANGED, EVT_PORT_POWER_CONTROL_ACK, EVT_SERVER_ADDRESS_TIME_82,
                          EVT_SERVER_ADDRESS_TIME_86, EVT_AVAILABLE_GADGETS});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    nettest::CapturedLog log;
    auto side = serverA.waitForConnection(kWait);
    std::vector<const MessageRow*> shortened;
    // Rows with a minimum of zero cannot be made shorter, and undispatched rows never reach an
    // entry, so both are skipped.
    for (const MessageRow& row : kMessageCatalogue) {
        if (row.minimumPayload == 0 || !ProtocolHandler::dispatches(row.type))
            continue;
        // The payload is the row's minimum less one, all zeros, addressed to 3. For a row with a
        // minimum of 4, that is 3 bytes.
        side->send(withAddress(makeMessage(row.type, std::vector<std::uint8_t>(row.minimumPayload - 1, 0)), 3));
        shortened.push_back(&row);
    }
    ASSERT_FALSE(shortened.empty());
    // The use request is noted only after the short messages are queued. Only the well-formed bind
    // answer that follows is expected to reach the driver.
    driver.noteUseRequest({id, 3});
    // The payload is the four-byte result alone, with no speed byte or descriptors.
    side->send(withAddress(makeMessage(MSG_BIND_ACK, le32(1)), 3));
    // The bind answer's event is posted before the answer goes on to the driver.
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) == 1 && !driver.taken().empty(); }));

    // No short message reached the driver, so the one entry is the bind answer.
    const auto taken = driver.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].type, MSG_BIND_ACK);
    for (int eventId : {EVT_UNBIND_ACK, EVT_MESSAGE_BOX_COALESCABLE, EVT_DEVICE_STATE, EVT_SERVER_CONFIG_CHANGED,
                        EVT_PORT_POWER_CONTROL_ACK, EVT_SERVER_ADDRESS_TIME_82, EVT_SERVER_ADDRESS_TIME_86,
                        EVT_AVAILABLE_GADGETS})
        EXPECT_EQ(events.count(eventId), 0u) << eventId;
    // Only the first short row is logged with its exact wording. For a minimum of 4, the line says
    // it holds 3 payload bytes, fewer than the 4 it needs.
    const MessageRow& first = *shortened.front();
    EXPECT_TRUE(log.contains(wxLOG_Warning,
                             wxString::Format("Message %s on connection %u holds %u payload bytes, fewer than the "
                                              "%u it needs; dropped",
                                              first.name, id, first.minimumPayload - 1, first.minimumPayload)));

    postIntEvent(EVT_CLOSE_CONNECTION, id); // the handler goes with its connection
    // Adds the short-message lines that were written to the number that count lines say were left
    // out. Once the connection has gone, the total must equal the number of rows sent short, so
    // each one is accounted for exactly once.
    const auto accounted = [&] {
        return linesAccounted(log, "payload bytes, fewer than the",
                              wxString::Format("Messages too short for their type on connection %u: ", id));
    };
    EXPECT_TRUE(pumpUntil([&] { return accounted() == shortened.size(); })) << accounted();
}

TEST_F(ProtocolHandlerTest, ReleaseAnswersReachTheDriverUnlessTheyFailed)
{
    EventRecorder events({EVT_UNBIND_ACK, EVT_MESSAGE_BOX_COALESCABLE});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    auto side = serverA.waitForConnection(kWait);
    // Result -1 for address 4 is a failure. It should give only the error message box and nothing
    // for the driver.
    side->send(withAddress(makeMessage(MSG_UNBIND_DEVICE, le32(-1)), 4));
    // Result 2 for address 5 becomes an unbind ack carrying 2, and the answer goes on to the
    // driver.
    side->send(withAddress(makeMessage(MSG_UNBIND_DEVICE, le32(2)), 5));
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_UNBIND_ACK) == 1 && events.count(EVT_MESSAGE_BOX_COALESCABLE) == 1; }));
    auto ack = payloadOf<UnbindAckEvent>(events.of(EVT_UNBIND_ACK).at(0));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->address, 5u);
    EXPECT_EQ(ack->connectionId, id);
    EXPECT_EQ(ack->result, 2);
    auto box = payloadOf<MessageBoxEvent>(events.of(EVT_MESSAGE_BOX_COALESCABLE).at(0));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "There was an error unsharing this device");
    EXPECT_EQ(box->style, MessageBoxEvent::kErrorStyle);
    auto unbind = driver.waitFor(MSG_UNBIND_DEVICE);
    ASSERT_TRUE(unbind);
    EXPECT_EQ(unbind->address, 5u);
    // Only the answer for address 5 reached the driver; the failed one for 4 did not.
    EXPECT_EQ(driver.taken().size(), 1u);
}

TEST_F(ProtocolHandlerTest, RequestsReachOnlyTheServerTheyNameAndPassOn)
{
    EventRecorder passedOn({EVT_PERFORM_USE_DEVICE, EVT_USE_DEVICE_WITH_PASSWORD});
    session.connectTo(serverA, "SERIAL-A");
    const std::uint16_t b = session.connectTo(serverB, "SERIAL-B");

    // Both requests name connection b. Server A must receive neither, as the checks below confirm.
    QualifiedAddressPayload use(DeviceId{b, 7});
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, use);
    // The text splits at the backslash: "admin" is the user part and "secret" the password. The
    // password's digest is what is sent.
    AddressConnIdStringPayload withPassword(DeviceId{b, 8}, "admin\\secret");
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, withPassword);

    const auto uses = received(serverB, MSG_USE_DEVICE);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(addressOf(uses[0]), 7u);
    // A plain use request carries only the address, in the header.
    EXPECT_EQ(uses[0].payloadLength(), 0u);
    const auto passworded = received(serverB, MSG_USE_DEVICE_WITH_PASSWORD);
    ASSERT_EQ(passworded.size(), 1u);
    EXPECT_EQ(addressOf(passworded[0]), 8u);
    const auto payload = passworded[0].payload();
    // MD5 of "secret", then the user part.
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "5ebe2294ecd0e0f08eab7690d2a6ee69admin");

    // Server A's log must hold neither kind of use request.
    EXPECT_EQ(serverA.waitForConnection(kWait)->log().count(MSG_USE_DEVICE), 0u);
    EXPECT_EQ(serverA.waitForConnection(kWait)->log().count(MSG_USE_DEVICE_WITH_PASSWORD), 0u);
    // A use request goes on to the application's handlers; one with a password does not.
    EXPECT_EQ(passedOn.count(EVT_PERFORM_USE_DEVICE), 1u);
    EXPECT_EQ(passedOn.count(EVT_USE_DEVICE_WITH_PASSWORD), 0u);
}

TEST_F(ProtocolHandlerTest, DriverRepliesCarryTheirConnectionAndWaitForADriver)
{
    session.connectTo(serverA, "SERIAL-A");
    const std::uint16_t b = session.connectTo(serverB, "SERIAL-B");
    auto sideB = serverB.waitForConnection(kWait);
    // No driver yet: the reply is dropped.
    sideB->send(withAddress(makeMessage(MSG_BULK_INT_TRANSFER_ACK, le32(0)), 3));
    // The pause gives the handler time to drop the first reply before any driver exists. That
    // reply must not be replayed to the driver created next.
    std::this_thread::sleep_for(100ms);
    RecordingDriver& driver = session.createDriver();
    // The same address with result 4, sent once a driver exists, is the one the driver should get.
    sideB->send(withAddress(makeMessage(MSG_BULK_INT_TRANSFER_ACK, le32(4)), 3));
    // The test expects neither this message nor the type-255 one below to reach the driver; the
    // count of one at the end checks this.
    sideB->send(makeMessage(MSG_CALLBACK_60, le32(0x12345678)));
    sideB->send(makeMessage(255, le32(1)));
    auto reply = driver.waitFor(MSG_BULK_INT_TRANSFER_ACK);
    ASSERT_TRUE(reply);
    // The reply is tagged with the connection it came in on, here b rather than the first
    // connection.
    EXPECT_EQ(reply->connectionId, b);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(driver.taken().size(), 1u);
}

TEST_F(ProtocolHandlerTest, DeviceStatesCarryTheirConnection)
{
    EventRecorder events({EVT_DEVICE_STATE});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    // 226 bytes are taken, while 225 bytes are dropped below. The fields read are the vendor id at
    // offsets 0 and 1, low byte first, giving 0x046d; the product name at offset 68; the address
    // at offset 132; and the state at offset 136.
    std::vector<std::uint8_t> payload(226);
    payload[0] = 0x6d;
    payload[1] = 0x04;
    std::memcpy(&payload[68], "Mouse", 5);
    payload[132] = 9;
    payload[136] = 0x03;
    serverA.waitForConnection(kWait)->send(makeMessage(MSG_DEVICE_STATE, payload));
    // Too short for its fixed fields: dropped.
    serverA.waitForConnection(kWait)->send(makeMessage(MSG_DEVICE_STATE, std::vector<std::uint8_t>(225)));
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_DEVICE_STATE) == 1; }));
    auto device = payloadOf<DeviceEvent>(events.of(EVT_DEVICE_STATE).at(0));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->idVendor, 0x046d);
    EXPECT_EQ(device->product, "Mouse");
    EXPECT_EQ(device->address, 9u);
    EXPECT_EQ(device->state, 3);
    EXPECT_EQ(device->connectionId, id);
    // The serial, name and UUID come from the connection and its hello. The payload sets none of
    // them.
    EXPECT_EQ(device->serverSerial, "SERIAL-A");
    EXPECT_EQ(device->serverName, "Hub SERIAL-A");
    EXPECT_EQ(device->connectionUUID, serverOptions("SERIAL-A").behaviour.hello.uuid);
}

// However many addresses a server announces, its connection keeps at most the devices a
// connection holds: the state of a further address is refused, with one line a second, and
// the place of a device that left is taken by the next address offered.
TEST_F(ProtocolHandlerTest, AServerOffersAtMostTheDevicesAConnectionKeeps)
{
    // The limit is whatever kMaxDevicesPerConnection holds, so the test works for any value of it.
    constexpr std::uint32_t kLimit = kMaxDevicesPerConnection;
    constexpr std::uint32_t kBeyond = 10;
    EventRecorder events({EVT_DEVICE_STATE});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    nettest::CapturedLog log;
    auto side = serverA.waitForConnection(kWait);
    const auto sendState = [&](std::uint32_t address, fakeserver::DeviceState state) {
        fakeserver::DeviceStateFields fields;
        fields.address = address;
        fields.state = state;
        side->send(fakeserver::buildDeviceState(fields));
    };
    // Addresses 1 to kLimit are kept. The next kBeyond addresses are each refused.
    for (std::uint32_t address = 1; address <= kLimit + kBeyond; ++address)
        sendState(address, fakeserver::kDeviceOffered);
    // Address 1 leaving posts its state and frees one place.
    sendState(1, fakeserver::kDeviceGone);
    sendState(kLimit + kBeyond, fakeserver::kDeviceOffered); // takes the place that was freed
    // This is the 11th refusal: kBeyond, which is 10, from the first pass plus this one. That is
    // the total the log must account for at the end.
    sendState(kLimit + 1, fakeserver::kDeviceOffered);       // full again: refused
    sendState(2, fakeserver::kDeviceOfferedAndBound);        // a device kept still changes

    // The expected order is addresses 1 to kLimit, then 1 leaving, then the address that took its
    // place, then the change on address 2.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t address = 1; address <= kLimit; ++address)
        expected.push_back(address);
    expected.insert(expected.end(), {1, kLimit + kBeyond, 2});
    // The timeout is long because kLimit + 14 messages go through the handler before the count is
    // reached.
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_DEVICE_STATE) == expected.size(); }, 30s))
        << events.count(EVT_DEVICE_STATE);
    // After the expected count is reached, the test waits a further 200 ms to show that no refused
    // address posted a state late.
    EXPECT_FALSE(pumpUntil([&] { return events.count(EVT_DEVICE_STATE) > expected.size(); }, 200ms));
    std::vector<std::uint32_t> posted;
    for (const wxThreadEvent& event : events.of(EVT_DEVICE_STATE))
        posted.push_back(payloadOf<DeviceEvent>(event)->address);
    EXPECT_EQ(posted, expected);
    // The first refusal, for address kLimit + 1, is written in full. Later refusals may be counted
    // instead of written, and the check at the end covers both.
    EXPECT_TRUE(log.contains(wxLOG_Warning,
                             wxString::Format("Device %u on connection %u refused: a server offers at most %u devices "
                                              "to this client",
                                              kLimit + 1, id, kLimit)));

    postIntEvent(EVT_CLOSE_CONNECTION, id); // the handler goes with its connection
    const auto accounted = [&] {
        return linesAccounted(log, " refused: a server offers at most ",
                              wxString::Format("Devices refused on connection %u: ", id));
    };
    EXPECT_TRUE(pumpUntil([&] { return accounted() == kBeyond + 1; })) << accounted();
}

namespace {

template <typename Payload>
std::function<void()> poster(int id, Payload payload)
{
    // The id and the payload are captured by value, so each case owns its own copy and posts it
    // only when the loop calls it.
    return [id, payload] { postPayloadEvent(id, payload); };
}

AddressConnIdStringPayload deviceText(std::uint32_t address, std::uint16_t connectionId, const wxString& text)
{
    // DeviceId takes the connection first and the address second, the opposite of this helper's
    // parameter order.
    AddressConnIdStringPayload payload(DeviceId{connectionId, address}, text);
    return payload;
}

std::vector<std::uint8_t> bytes(const std::string& text, bool terminated = false)
{
    // The text's bytes, with a zero added only if `terminated` is set. For example, "reset" gives
    // 5 bytes, or 6 with the terminator.
    std::vector<std::uint8_t> result(text.begin(), text.end());
    if (terminated)
        result.push_back(0);
    return result;
}

} // namespace

// Every request event reaches the server of its connection, id, serial or host and port,
// as the one message it stands for; the other server gets nothing.
TEST_F(ProtocolHandlerTest, EveryRequestBecomesItsMessageForItsServerOnly)
{
    // Bound before the protocol handlers, so it sees what they pass on.
    EventRecorder passedOn({EVT_PORT_POWER_CONTROL, EVT_SET_SERVER_DEVICE_EVENT, EVT_PERFORM_USE_DEVICE,
                            EVT_PERFORM_STOP_USING_DEVICE, EVT_RENAME_SERVER, EVT_SET_DEVICE_NICKNAME,
                            EVT_SERVER_REQUEST_54, EVT_IGNORE_DEVICE, EVT_ADD_REVERSE_CLIENT, EVT_REMOVE_REVERSE_CLIENT,
                            EVT_LIST_REVERSE_CLIENTS, EVT_RENAME_SERVER_BY_HOST_PORT, EVT_TOGGLE_TUVORI,
                            EVT_SERVER_REQUEST_78, EVT_SERVER_REQUEST_80, EVT_SERVER_REQUEST_81, EVT_CLAIM_PORT,
                            EVT_RELEASE_PORT, EVT_SERVER_REQUEST_85, EVT_AUTOPROBE_OFF, EVT_AUTOPROBE_ON,
                            EVT_SEND_TO_GADGET});
    session.connectTo(serverA, "SERIAL-A");
    const std::uint16_t b = session.connectTo(serverB, "SERIAL-B");
    struct Case {
        const char* name;
        int id;
        std::function<void()> post;
        std::uint8_t type;
        std::uint32_t address;
        std::vector<std::uint8_t> payload;
        bool passes;
    };
    // Power on gives the payload {1, 0, 0, 0} in the message for address 3, as in its case below.
    PortPowerControlPayload power(DeviceId{b, 3});
    power.on = 1;
    RenameServerPayload rename;
    rename.serverSerial = "SERIAL-B";
    rename.serverName = wxString::FromUTF8("Hübs");
    SetDeviceNicknamePayload nickname(DeviceId{b, 4});
    nickname.idVendor = 0x1234;
    nickname.idProduct = 0x5678;
    nickname.nickname = "Cam";
    // The nickname payload is 200 bytes. The vendor id sits at offsets 0 and 1 and the product id
    // at 2 and 3, each low byte first. The address 4 is at offset 4, and "Cam" starts at offset 8.
    std::vector<std::uint8_t> nicknamePayload(200);
    nicknamePayload[0] = 0x34;
    nicknamePayload[1] = 0x12;
    nicknamePayload[2] = 0x78;
    nicknamePayload[3] = 0x56;
    nicknamePayload[4] = 4;
    nicknamePayload[8] = 'C';
    nicknamePayload[9] = 'a';
    nicknamePayload[10] = 'm';
    IgnoreDevicePayload ignore;
    ignore.connectionId = b;
    ignore.idVendor = 0x0102;
    ignore.idProduct = 0x0304;
    // The ignore payload is 133 bytes. Vendor 0x0102 becomes 2, 1 and product 0x0304 becomes 4, 3,
    // each low byte first.
    std::vector<std::uint8_t> ignorePayload(133);
    ignorePayload[0] = 2;
    ignorePayload[1] = 1;
    ignorePayload[2] = 4;
    ignorePayload[3] = 3;
    ReversePayload reverse;
    reverse.serverSerial = "SERIAL-B";
    reverse.clientHost = "10.0.0.5";
    reverse.clientPort = 7573;
    StringPayload listReverse;
    listReverse.string = "SERIAL-B";
    // Server B is found by its hello's host name and its port. The request goes out as a plain
    // rename carrying "New", without a terminator.
    RenameServerByHostnamePortEvent byHost;
    byHost.hostname = "fakehost"; // the host name of the server's hello
    byHost.port = serverB.tcpPort();
    byHost.newName = "New";
    ToggleTuvoriPayload tuvori;
    tuvori.serverSerial = "SERIAL-B";
    tuvori.on = true;
    // The target connection 0x0203 becomes the two-byte payload {3, 2}, low byte first. The
    // address is 9 and the source is b.
    SendToGadgetPayload toGadget;
    toGadget.address = 9;
    toGadget.myConnectionId = b;
    toGadget.targetConnectionId = 0x0203;

    // `passes` says whether the event also reaches the handlers bound after the protocol handler.
    // For example, "list reverse" sends its message but does not pass on, while "use" does both.
    const Case cases[] = {
        {"port power", EVT_PORT_POWER_CONTROL, poster(EVT_PORT_POWER_CONTROL, power), MSG_PORT_POWER_CONTROL, 3, {1, 0, 0, 0}, true},
        {"device event", EVT_SET_SERVER_DEVICE_EVENT, poster(EVT_SET_SERVER_DEVICE_EVENT, deviceText(3, b, "reset")),
         MSG_SERVER_DEVICE_EVENT, 0, bytes("reset", true), true},
        {"use", EVT_PERFORM_USE_DEVICE, poster(EVT_PERFORM_USE_DEVICE, qualified({b, 3})), MSG_USE_DEVICE, 3, {}, true},
        {"stop using", EVT_PERFORM_STOP_USING_DEVICE, poster(EVT_PERFORM_STOP_USING_DEVICE, qualified({b, 3})),
         MSG_STOP_USING_DEVICE, 3, {}, true},
        {"rename", EVT_RENAME_SERVER, poster(EVT_RENAME_SERVER, rename), MSG_RENAME_SERVER, 0, bytes("H\xc3\xbc" "bs"), true},
        {"nickname", EVT_SET_DEVICE_NICKNAME, poster(EVT_SET_DEVICE_NICKNAME, nickname), MSG_SET_DEVICE_NICKNAME, 0,
         nicknamePayload, true},
        {"request 54", EVT_SERVER_REQUEST_54, [b] { postIntEvent(EVT_SERVER_REQUEST_54, b); }, MSG_SERVER_REQUEST_54, 0, {}, true},
        {"ignore", EVT_IGNORE_DEVICE, poster(EVT_IGNORE_DEVICE, ignore), MSG_IGNORE_DEVICE, 0, ignorePayload, true},
        {"add reverse", EVT_ADD_REVERSE_CLIENT, poster(EVT_ADD_REVERSE_CLIENT, reverse), MSG_ADD_REVERSE_CLIENT, 0,
         bytes("10.0.0.5:7573", true), true},
        {"remove reverse", EVT_REMOVE_REVERSE_CLIENT, poster(EVT_REMOVE_REVERSE_CLIENT, reverse),
         MSG_REMOVE_REVERSE_CLIENT, 0, bytes("10.0.0.5:7573", true), true},
        {"list reverse", EVT_LIST_REVERSE_CLIENTS, poster(EVT_LIST_REVERSE_CLIENTS, listReverse),
         MSG_LIST_REVERSE_CLIENTS, 0, {}, false},
        {"rename by host", EVT_RENAME_SERVER_BY_HOST_PORT, poster(EVT_RENAME_SERVER_BY_HOST_PORT, byHost),
         MSG_RENAME_SERVER, 0, bytes("New"), true},
        {"rendezvous", EVT_TOGGLE_TUVORI, poster(EVT_TOGGLE_TUVORI, tuvori), MSG_TOGGLE_TUVORI, 0, {1}, true},
        {"request 78", EVT_SERVER_REQUEST_78, poster(EVT_SERVER_REQUEST_78, deviceText(3, b, "not sent")),
         MSG_SERVER_REQUEST_78, 0, {}, false},
        {"request 80", EVT_SERVER_REQUEST_80, poster(EVT_SERVER_REQUEST_80, deviceText(3, b, "ask")),
         MSG_SERVER_REQUEST_80, 0, bytes("ask", true), false},
        {"request 81", EVT_SERVER_REQUEST_81, poster(EVT_SERVER_REQUEST_81, deviceText(3, b, "not sent")),
         MSG_SERVER_REQUEST_81, 3, {}, false},
        {"claim port", EVT_CLAIM_PORT, poster(EVT_CLAIM_PORT, qualified({b, 3})), MSG_CLAIM_PORT, 3, {}, true},
        {"release port", EVT_RELEASE_PORT, poster(EVT_RELEASE_PORT, qualified({b, 3})), MSG_RELEASE_PORT, 3, {}, true},
        {"request 85", EVT_SERVER_REQUEST_85, poster(EVT_SERVER_REQUEST_85, qualified({b, 3})), MSG_SERVER_REQUEST_85, 3, {}, false},
        {"autoprobe off", EVT_AUTOPROBE_OFF, poster(EVT_AUTOPROBE_OFF, qualified({b, 3})), MSG_AUTOPROBE_OFF, 0, {}, false},
        {"autoprobe on", EVT_AUTOPROBE_ON, poster(EVT_AUTOPROBE_ON, qualified({b, 3})), MSG_AUTOPROBE_ON, 0, {}, false},
        {"send to gadget", EVT_SEND_TO_GADGET, poster(EVT_SEND_TO_GADGET, toGadget), MSG_SEND_TO_GADGET, 9, {3, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are taken before each post because some cases share a message type. Both renames
        // send MSG_RENAME_SERVER, so the second must see the count rise from 1 to 2.
        const std::size_t passedBefore = passedOn.count(c.id);
        const std::size_t before = serverB.waitForConnection(kWait)->log().count(c.type);
        c.post();
        const auto messages = received(serverB, c.type, before + 1);
        ASSERT_EQ(messages.size(), before + 1);
        const auto& message = messages.back();
        // Only the newest message of the type is compared, because earlier cases may have left
        // others of the same type in the log.
        EXPECT_EQ(addressOf(message), c.address);
        EXPECT_EQ(std::vector<std::uint8_t>(message.payload().begin(), message.payload().end()), c.payload);
        EXPECT_EQ(passedOn.count(c.id) - passedBefore, c.passes ? 1u : 0u);
    }
    // Server A must have received no message of any type that a case sent.
    for (const Case& c : cases)
        EXPECT_EQ(serverA.waitForConnection(kWait)->log().count(c.type), 0u) << c.name;
}

TEST_F(ProtocolHandlerTest, RequestsThatTheServerVersionLacksAreNotSent)
{
    FakeServer older{serverOptions("OLD", {2, 4, 2})};
    FakeServer server480{serverOptions("V480", {4, 8, 0})};
    FakeServer server481{serverOptions("V481", {4, 8, 1})};
    EventRecorder boxes({EVT_MESSAGE_BOX_COALESCABLE});
    // The three servers run versions 2.4.2, 4.8.0 and 4.8.1. Each request below names one of them
    // by its connection id.
    const std::uint16_t old = session.connectTo(older, "OLD");
    const std::uint16_t v480 = session.connectTo(server480, "V480");
    const std::uint16_t v481 = session.connectTo(server481, "V481");
    IgnoreDevicePayload ignore;
    ignore.connectionId = old;
    postPayloadEvent(EVT_IGNORE_DEVICE, ignore);
    // Request 89 reaches 4.8.1 but not 4.8.0, so the version it needs lies between the two.
    postPayloadEvent(EVT_SERVER_REQUEST_89, qualified({v480, 2}));
    postPayloadEvent(EVT_SERVER_REQUEST_89, qualified({v481, 2}));
    EXPECT_EQ(received(server481, MSG_SERVER_REQUEST_89).size(), 1u);
    // One box is awaited, and the box checked is the refusal of the ignore request to the 2.4.2
    // server.
    ASSERT_TRUE(pumpUntil([&] { return boxes.count(EVT_MESSAGE_BOX_COALESCABLE) == 1; }));
    auto box = payloadOf<MessageBoxEvent>(boxes.of(EVT_MESSAGE_BOX_COALESCABLE).at(0));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
    EXPECT_EQ(box->style, MessageBoxEvent::kErrorStyle);
    EXPECT_EQ(older.waitForConnection(kWait)->log().count(MSG_IGNORE_DEVICE), 0u);
    EXPECT_EQ(server480.waitForConnection(kWait)->log().count(MSG_SERVER_REQUEST_89), 0u);
}

TEST_F(ProtocolHandlerTest, ServerNewsBecomesEventsOfThisConnection)
{
    EventRecorder events({EVT_MESSAGE_BOX_COALESCABLE, EVT_MESSAGE_BOX, EVT_PORT_POWER_CONTROL_ACK,
                          EVT_START_SERVER_ADMIN, EVT_REMOTE_EXEC_RESPONSE, EVT_LIST_REVERSE_CLIENTS_ACK,
                          EVT_REQUEST_USE_DEVICE, EVT_SERVER_TEXT, EVT_SERVER_ADDRESS_TIME_82,
                          EVT_SERVER_ADDRESS_TIME_86, EVT_AVAILABLE_GADGETS});
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    auto side = serverA.waitForConnection(kWait);
    // The box text adds the server's host and port to the translated message. The box is of the
    // coalescable kind, with the information style.
    side->send(fakeserver::buildServerMessage("NOT_AUTHORIZED"));
    side->send(fakeserver::buildServerNotice("Maintenance at noon"));
    // The port power ack carries address 6 and result -3. Both appear in the event, along with the
    // connection id.
    side->send(fakeserver::buildPortPowerAck(6, -3));
    side->send(makeMessage(MSG_START_SERVER_ADMIN, std::vector<std::uint8_t>{1, 2, 3}));
    side->send(makeMessage(MSG_REMOTE_EXEC_RESPONSE, std::vector<std::uint8_t>{4, 5}));
    side->send(fakeserver::buildReverseClientList("10.0.0.5:7573"));
    // A use request from the server carries only an address, here 11.
    side->send(withAddress(makeMessage(MSG_REQUEST_USE_DEVICE), 11));
    // A send-to-gadget message from the server also becomes a use-request event, for address 12,
    // on this connection.
    side->send(withAddress(makeMessage(MSG_SEND_TO_GADGET, std::vector<std::uint8_t>{0xff}), 12));
    side->send(makeMessage(MSG_SERVER_TEXT, bytes("front end")));
    std::vector<std::uint8_t> time82(8, 0xff); // -1 as s64
    side->send(withAddress(makeMessage(MSG_SERVER_ADDRESS_TIME_82, time82), 13));
    side->send(withAddress(makeMessage(MSG_SERVER_ADDRESS_TIME_86, le32(-2)), 14));
    // A count of 2 followed by 2 records of 130 bytes: 264 payload bytes, of which the event keeps
    // the 260 record bytes.
    std::vector<std::uint8_t> gadgets = le32(2);
    gadgets.resize(4 + 2 * 130, 0x5a);
    side->send(withAddress(makeMessage(MSG_AVAILABLE_GADGETS, gadgets), 15));
    // Claims more records than it holds: dropped.
    std::vector<std::uint8_t> lying = le32(3);
    lying.resize(4 + 2 * 130);
    side->send(makeMessage(MSG_AVAILABLE_GADGETS, lying));
    // The test waits for the last two kinds sent, then reads the events of the messages sent
    // before them.
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_AVAILABLE_GADGETS) == 1 && events.count(EVT_SERVER_ADDRESS_TIME_86) == 1; }));

    auto message = payloadOf<MessageBoxEvent>(events.of(EVT_MESSAGE_BOX_COALESCABLE).at(0));
    ASSERT_TRUE(message);
    // The port is server A's own, as the client connected to it on loopback.
    EXPECT_EQ(message->text, wxString::Format("You are not authorized to access this device. (127.0.0.1:%d)",
                                              serverA.tcpPort()));
    EXPECT_EQ(message->style, MessageBoxEvent::kInformationStyle);
    auto notice = payloadOf<MessageBoxEvent>(events.of(EVT_MESSAGE_BOX).at(0));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Maintenance at noon");
    auto power = payloadOf<PortPowerControlAckPayload>(events.of(EVT_PORT_POWER_CONTROL_ACK).at(0));
    ASSERT_TRUE(power);
    EXPECT_EQ(power->address, 6u);
    EXPECT_EQ(power->connectionId, id);
    EXPECT_EQ(power->result, -3);
    auto admin = payloadOf<StartServerAdminPayload>(events.of(EVT_START_SERVER_ADMIN).at(0));
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->data, (std::vector<std::uint8_t>{1, 2, 3}));
    // The length is the size of the three data bytes sent.
    EXPECT_EQ(admin->length, 3);
    EXPECT_EQ(admin->serverName, "Hub SERIAL-A");
    EXPECT_EQ(payloadOf<RemoteExecResponse>(events.of(EVT_REMOTE_EXEC_RESPONSE).at(0))->length, 2);
    auto reverse = payloadOf<ListReverseClientsAckPayload>(events.of(EVT_LIST_REVERSE_CLIENTS_ACK).at(0));
    ASSERT_TRUE(reverse);
    EXPECT_EQ(reverse->serverSerial, "SERIAL-A");
    EXPECT_EQ(reverse->list, "10.0.0.5:7573");
    const auto uses = events.of(EVT_REQUEST_USE_DEVICE);
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(uses[0])->address, 11u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(uses[1])->address, 12u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(uses[1])->connectionId, id);
    EXPECT_EQ(events.of(EVT_SERVER_TEXT).at(0).GetString(), "front end");
    auto time = payloadOf<QuafliedAddressTimePayload>(events.of(EVT_SERVER_ADDRESS_TIME_82).at(0));
    ASSERT_TRUE(time);
    EXPECT_EQ(time->address, 13u);
    EXPECT_EQ(time->time, -1);
    // The 86 time is read from four bytes, so le32(-2) gives -2. The 82 time uses eight bytes.
    EXPECT_EQ(payloadOf<QuafliedAddressTimePayload>(events.of(EVT_SERVER_ADDRESS_TIME_86).at(0))->time, -2);
    auto list = payloadOf<AvailableGadgetsPayload>(events.of(EVT_AVAILABLE_GADGETS).at(0));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(list->address, 15u);
    EXPECT_EQ(list->records, std::vector<std::uint8_t>(260, 0x5a));
}

// A server's text of megabytes reaches the rest of the client cut to 4 KiB.
TEST_F(ProtocolHandlerTest, LongServerTextsAreCutBeforeTheyGoOn)
{
    // 16 MiB of 'A', far beyond the cut.
    const std::string huge(16 << 20, 'A');
    // 4093 characters plus "..." make 4096, exactly 4 KiB.
    const wxString cut = wxString(std::string(4093, 'A')) + "...";
    struct Case {
        fakeserver::Message message;
        int event;
        wxString text;
    };
    const Case cases[] = {
        {fakeserver::buildServerMessage(huge), EVT_MESSAGE_BOX_COALESCABLE,
         cut + wxString::Format(" (127.0.0.1:%d)", serverA.tcpPort())},
        {fakeserver::buildServerNotice(huge), EVT_MESSAGE_BOX, cut},
        {makeMessage(MSG_SERVER_TEXT, bytes(huge)), EVT_SERVER_TEXT, cut},
        {fakeserver::buildReverseClientList(huge), EVT_LIST_REVERSE_CLIENTS_ACK, cut},
    };
    EventRecorder events({EVT_MESSAGE_BOX_COALESCABLE, EVT_MESSAGE_BOX, EVT_SERVER_TEXT, EVT_LIST_REVERSE_CLIENTS_ACK});
    session.connectTo(serverA, "SERIAL-A");
    auto side = serverA.waitForConnection(kWait);
    for (const Case& c : cases)
        side->send(c.message);
    for (const Case& c : cases) {
        SCOPED_TRACE(eventIdName(c.event));
        ASSERT_TRUE(pumpUntil([&] { return events.count(c.event) == 1; }));
        const wxThreadEvent event = events.of(c.event).at(0);
        // The three kinds of event carry the text in different places: a message-box payload, a
        // reverse-list payload, or the event's own string.
        if (hasPayload<MessageBoxEvent>(event))
            EXPECT_EQ(payloadOf<MessageBoxEvent>(event)->text, c.text);
        else if (hasPayload<ListReverseClientsAckPayload>(event))
            EXPECT_EQ(payloadOf<ListReverseClientsAckPayload>(event)->list, c.text);
        else
            EXPECT_EQ(event.GetString(), c.text);
    }
}

TEST_F(ProtocolHandlerTest, AConfigurationChangeRenamesTheConnection)
{
    const std::uint16_t id = session.connectTo(serverA, "SERIAL-A");
    // The recorder is bound after connecting, so only state events from the configuration change
    // onwards are seen.
    EventRecorder states({EVT_CONNECTION_STATE});
    fakeserver::ConfigChangedFields changed;
    changed.name = "Renamed Hub";
    changed.serial = "SERIAL-A";
    serverA.waitForConnection(kWait)->send(fakeserver::buildConfigChanged(changed));
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& event : states.of(EVT_CONNECTION_STATE)) {
            auto state = payloadOf<ConnectionEvent>(event);
            // Any state event for this connection with the new name is enough. Others may come
            // before it.
            if (state && state->connectionId == id && state->serverName == "Renamed Hub")
                return true;
        }
        return false;
    }));
}

namespace {

// A GET_DESCRIPTOR(configuration) reply for a mass-storage device that asks for USB
// attached SCSI.
fakeserver::Message uaspConfigurationReply(std::uint32_t address)
{
    // A 9-byte configuration descriptor with a total length of 18, then one 9-byte interface
    // descriptor of class 8, subclass 6 and protocol 0x62. The test below rewrites that protocol
    // byte.
    const std::vector<std::uint8_t> configuration = {9, 2, 18, 0, 1, 1, 0, 0x80, 50,
                                                     9, 4, 0, 0, 2, 8, 6, 0x62, 0};
    // The setup packet of the request being answered, with a length of 255. It is followed by
    // status 0 and the data length 18, making a 34-byte payload.
    std::vector<std::uint8_t> payload = {0x80, 6, 0, 2, 0, 0, 255, 0};
    const auto status = le32(0);
    payload.insert(payload.end(), status.begin(), status.end());
    const auto length = le32(static_cast<std::int32_t>(configuration.size()));
    payload.insert(payload.end(), length.begin(), length.end());
    payload.insert(payload.end(), configuration.begin(), configuration.end());
    return withAddress(makeMessage(MSG_CONTROL_TRANSFER_ACK, payload), address);
}

fakeserver::Message massStorageOffered(std::uint32_t address)
{
    fakeserver::DeviceStateFields fields;
    fields.address = address;
    fields.numConfigurations = 1;
    // Only the first interface class is set, to 8. That is enough for the handler to treat address
    // 4 as mass storage.
    fields.firstInterfaceClass = 8;
    return fakeserver::buildDeviceState(fields);
}

} // namespace

TEST_F(ProtocolHandlerTest, MassStorageFallsBackToBulkOnlyWhereTheServerLacksUasp)
{
    fakeserver::FakeServerOptions withUasp = serverOptions("UASP");
    withUasp.behaviour.hello.uaspSupported = true;
    FakeServer uaspServer{withUasp};
    const std::uint16_t a = session.connectTo(serverA, "SERIAL-A");
    const std::uint16_t withUaspId = session.connectTo(uaspServer, "UASP");
    RecordingDriver& driver = session.createDriver();
    // Both servers offer mass storage at address 4. Only uaspServer said in its hello that it
    // supports UASP.
    for (FakeServer* server : {&serverA, &uaspServer})
        server->waitForConnection(kWait)->send(massStorageOffered(4));
    EventRecorder states({EVT_DEVICE_STATE});
    ASSERT_TRUE(pumpUntil([&] { return states.count(EVT_DEVICE_STATE) == 2; }));
    serverA.waitForConnection(kWait)->send(uaspConfigurationReply(4));
    // Address 5 was never offered as mass storage, so its reply passes unchanged even on server A.
    serverA.waitForConnection(kWait)->send(uaspConfigurationReply(5)); // not mass storage
    uaspServer.waitForConnection(kWait)->send(uaspConfigurationReply(4));
    // All three replies reach the driver. Only their bytes are compared below.
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() == 3; }));
    auto reply = [&](std::uint16_t connectionId, std::uint32_t address) {
        for (const auto& entry : driver.taken()) {
            if (entry.connectionId == connectionId && entry.address == address)
                return entry.bytes;
        }
        return std::vector<std::uint8_t>{};
    };
    std::vector<std::uint8_t> bulkOnly = uaspConfigurationReply(4).bytes;
    // Past the first 33 bytes of the message, the payload's 16 bytes of setup, status and length
    // and the 9-byte configuration descriptor come next. Then the interface descriptor's byte at
    // offset 7 holds the protocol 0x62, which here becomes 0x50.
    bulkOnly[33 + 16 + 9 + 7] = 0x50;
    // Server A lacks UASP, so its mass-storage reply reaches the driver with the protocol
    // rewritten.
    EXPECT_EQ(reply(a, 4), bulkOnly);
    EXPECT_EQ(reply(a, 5), uaspConfigurationReply(5).bytes);
    // The server that supports UASP has its reply passed on exactly as sent.
    EXPECT_EQ(reply(withUaspId, 4), uaspConfigurationReply(4).bytes);
}
