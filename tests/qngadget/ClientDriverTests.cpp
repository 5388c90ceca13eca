// The client driver's routing between the device side and the servers, over real
// connections to fake servers on loopback.
#include <gtest/gtest.h>

#include "app/EventIds.h"
#include "app/ThreadEvents.h"
#include "fakeserver/Message.h"
#include "net/NetTestSupport.h"
#include "net/MessageCatalogue.h"
#include "qngadget/SessionHarness.h"
#include "support/CapturedLog.h"

using namespace sessiontest;
using fakeserver::FakeServer;

namespace {

Message deviceMessage(std::uint8_t type, std::uint32_t address, std::vector<std::uint8_t> payload = {})
{
    Message message = Message::allocate(static_cast<std::uint32_t>(payload.size()));
    message.setType(type);
    message.setDeviceAddress(address);
    std::copy(payload.begin(), payload.end(), message.payload());
    message.headerWriter().u32le(5, 0xa1a2a3a4); // request context echoed in replies
    return message;
}

std::vector<std::uint8_t> bytesOf(const Message& message)
{
    return {message.data(), message.data() + message.size()};
}

// A control request with its setup packet; its 8 leading reserved bytes are 0.
Message controlRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index)
{
    std::vector<std::uint8_t> payload(16);
    payload[8] = requestType;
    payload[9] = request;
    payload[10] = value & 0xff;
    payload[11] = value >> 8;
    payload[12] = index & 0xff;
    payload[13] = index >> 8;
    return deviceMessage(MSG_CONTROL_TRANSFER, 5, payload);
}

bool serverReceived(FakeServer& server, const std::vector<std::uint8_t>& bytes)
{
    return pumpUntil([&] {
        for (const auto& message : server.waitForConnection(kWait)->log().messages()) {
            if (message.bytes == bytes)
                return true;
        }
        return false;
    });
}

// A driver whose thread is held up: nothing takes from its queue but the test.
class HeldDriver : public ClientDriver {
public:
    using ClientDriver::ClientDriver;
    bool start() override { return true; }
    void stop() override { driverTxQuit(); }
    void onSetDebugLevel(wxThreadEvent&) override {}
};

class ClientDriverTest : public testing::Test {
protected:
    FakeServer server{serverOptions("SERIAL-A", {3, 8, 0})};
    Session session;
};

} // namespace

TEST(ClientDriverVersions, RequestsAreRewrittenForOlderAndNewerServers)
{
    struct Case {
        std::uint8_t type;
        ServerVersion version;
        std::uint8_t sent;
    };
    const Case cases[] = {
        {MSG_ISO_TRANSFER, {4, 0, 0}, MSG_ISO_TRANSFER_77},  {MSG_ISO_TRANSFER, {3, 8, 0}, MSG_ISO_TRANSFER_77},
        {MSG_ISO_TRANSFER, {3, 7, 9}, MSG_ISO_TRANSFER},     {MSG_ISO_TRANSFER, {3, 6, 5}, MSG_ISO_TRANSFER},
        {MSG_DRIVER_REQUEST_50, {1, 5, 3}, MSG_DRIVER_REQUEST_50}, {MSG_DRIVER_REQUEST_50, {1, 5, 1}, MSG_CLEAR_HALT},
        {MSG_DRIVER_REQUEST_50, {1, 8, 1}, MSG_CLEAR_HALT},  {MSG_DRIVER_REQUEST_50, {1, 8, 2}, MSG_DRIVER_REQUEST_50},
        {MSG_DRIVER_REQUEST_50, {1, 9, 0}, MSG_DRIVER_REQUEST_50}, {MSG_DRIVER_REQUEST_51, {1, 8, 7}, MSG_RESET_DEVICE},
        {MSG_DRIVER_REQUEST_51, {1, 8, 8}, MSG_DRIVER_REQUEST_51}, {MSG_DRIVER_REQUEST_51, {1, 9, 0}, MSG_DRIVER_REQUEST_51},
        {MSG_DRIVER_REQUEST_51, {2, 0, 0}, MSG_DRIVER_REQUEST_51}, {MSG_BULK_INT_TRANSFER, {1, 0, 0}, MSG_BULK_INT_TRANSFER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientDriver::typeForServer(c.type, c.version), c.sent)
            << int(c.type) << " to " << int(c.version.major) << '.' << int(c.version.minor) << '.'
            << int(c.version.revision);
    }
}

// The device-side table takes exactly the catalogue's device-side types.
TEST(ClientDriverTable, EntriesFollowTheCatalogue)
{
    for (int type = 0; type < 256; ++type) {
        const MessageRow* row = findMessageRow(static_cast<std::uint8_t>(type));
        EXPECT_EQ(ClientDriver::routesDeviceSide(static_cast<std::uint8_t>(type)),
                  row != nullptr && row->route == MessageRoute::deviceSide)
            << type;
    }
}

// The platform driver's version is the second byte of its login acknowledgement; one
// without it is dropped before its entry.
TEST_F(ClientDriverTest, ALoginAcknowledgementWithoutItsVersionIsDropped)
{
    const std::uint16_t id = session.connectTo(server, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    nettest::CapturedLog log;
    driver.handleDriverRxMsg(deviceMessage(MSG_HUB_LOGIN_ACK, 0, {7}), id);
    EXPECT_EQ(driver.getDriverVersion(), 255);
    EXPECT_TRUE(log.contains(wxLOG_Warning, wxString::Format("Message MSG_HUB_LOGIN_ACK on connection %u holds 1 "
                                                             "payload bytes, fewer than the 2 it needs; dropped",
                                                             id)));
    driver.handleDriverRxMsg(deviceMessage(MSG_HUB_LOGIN_ACK, 0, {0, 7}), id);
    EXPECT_EQ(driver.getDriverVersion(), 7);
}

TEST_F(ClientDriverTest, DeviceRequestsReachTheirServerUntilItHasGone)
{
    const std::uint16_t id = session.connectTo(server, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();

    const Message bulk = deviceMessage(MSG_BULK_INT_TRANSFER, 5, {0x81, 0, 3, 0, 0, 0, 64, 0, 0, 0});
    const auto bulkBytes = bytesOf(bulk);
    driver.handleDriverRxMsg(deviceMessage(MSG_BULK_INT_TRANSFER, 5, {0x81, 0, 3, 0, 0, 0, 64, 0, 0, 0}), id);
    EXPECT_TRUE(serverReceived(server, bulkBytes));

    // A 3.8 server takes isochronous transfers in the newer form; nothing else changes.
    Message iso = deviceMessage(MSG_ISO_TRANSFER, 5, std::vector<std::uint8_t>(137, 7));
    auto isoBytes = bytesOf(iso);
    isoBytes[0] = MSG_ISO_TRANSFER_77;
    driver.handleDriverRxMsg(std::move(iso), id);
    EXPECT_TRUE(serverReceived(server, isoBytes));

    // A message for a connection that does not exist is dropped.
    driver.handleDriverRxMsg(deviceMessage(MSG_BULK_INT_TRANSFER, 6), static_cast<std::uint16_t>(id + 1));
    testsupport::CapturedLog log;
    driver.handleDriverRxMsg(deviceMessage(254, 5), id);
    wxLog::FlushActive();
    EXPECT_TRUE(log.contains(wxLOG_Warning, "ClientDriver no handler function for msg 254"));
}

TEST_F(ClientDriverTest, TheHostsInterfaceFeatureRequestIsAnsweredLocally)
{
    const std::uint16_t id = session.connectTo(server, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    driver.handleDriverRxMsg(controlRequest(0x01, 3, 0, 0x0100), id);
    auto reply = driver.waitFor(MSG_CONTROL_TRANSFER_ACK);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->connectionId, id);
    ASSERT_EQ(reply->bytes.size(), 33u + 16u);
    // The request's context and address come back, then its setup packet, status 0 and no data.
    EXPECT_EQ(WireReader(reply->bytes.data(), reply->bytes.size()).u32le(5), 0xa1a2a3a4u);
    EXPECT_EQ(reply->address, 5u);
    EXPECT_EQ(WireReader(reply->bytes.data(), reply->bytes.size()).u32le(29), 16u);
    const std::vector<std::uint8_t> setup(reply->bytes.begin() + 33, reply->bytes.begin() + 41);
    EXPECT_EQ(setup, (std::vector<std::uint8_t>{0x01, 0x03, 0, 0, 0x00, 0x01, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(reply->bytes.begin() + 41, reply->bytes.end()), std::vector<std::uint8_t>(8));

    // The same request to interface 1 is the device's business.
    const Message other = controlRequest(0x01, 3, 0, 0x0101);
    const auto otherBytes = bytesOf(other);
    driver.handleDriverRxMsg(controlRequest(0x01, 3, 0, 0x0101), id);
    EXPECT_TRUE(serverReceived(server, otherBytes));
    EXPECT_EQ(driver.taken().size(), 1u);
}

TEST_F(ClientDriverTest, AClosedConnectionStopsItsDevicesThenIsForgotten)
{
    // A connection notices a silent server by its pings.
    session.application.values["/Transport/PingInterval"] = "1";
    session.application.values["/Transport/PingTimeout"] = "1";
    const std::uint16_t id = session.connectTo(server, "SERIAL-A");
    RecordingDriver& driver = session.createDriver();
    // Another server's device at the same address is not this connection's.
    driver.addPresentedDevice({id, 5}, 1);
    driver.addPresentedDevice({static_cast<std::uint16_t>(id + 1), 5}, 2);
    ASSERT_EQ(driver.devicesInUse(), 2u);
    server.waitForConnection(kWait)->close();
    ASSERT_TRUE(pumpUntil([&] { return driver.taken().size() >= 2; }));
    const auto taken = driver.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].type, MSG_UNBIND_DEVICE);
    EXPECT_EQ(taken[0].address, 5u);
    EXPECT_EQ(taken[0].connectionId, id);
    // The release as a server sends it, with its result 0, so that the gadget takes it as one.
    EXPECT_EQ(taken[0].bytes.size(), wire::headerSize + minimumPayload(MSG_UNBIND_DEVICE));
    EXPECT_EQ(std::vector<std::uint8_t>(taken[0].bytes.begin() + wire::headerSize, taken[0].bytes.end()),
              std::vector<std::uint8_t>(minimumPayload(MSG_UNBIND_DEVICE), 0));
    EXPECT_EQ(taken[1].type, MSG_FORGET_CONNECTION);
    EXPECT_EQ(taken[1].address, id);
    EXPECT_EQ(driver.devicesInUse(), 1u);
}

// Server replies weigh on their connection's budget until the driver thread takes them: while
// it takes nothing, the connection reads no further than its budget, so the server's news
// behind the replies waits; once the replies are taken, in order, the news arrives.
TEST_F(ClientDriverTest, RepliesWaitingForTheDriverThreadHoldTheirConnectionBack)
{
    constexpr std::uint32_t kReplies = 8; // twice what the budget holds
    const std::vector<std::uint8_t> payload(1 << 20, 'A');
    EventRecorder news({EVT_MESSAGE_BOX});
    const std::uint16_t id = session.connectTo(server, "SERIAL-A");
    auto* driver = new HeldDriver(session);
    session.install(driver);
    auto side = server.waitForConnection(kWait);
    for (std::uint32_t i = 0; i < kReplies; ++i) {
        fakeserver::Message reply = fakeserver::makeMessage(MSG_BULK_INT_TRANSFER_ACK, payload);
        fakeserver::writeU32(reply.bytes, fakeserver::kDeviceAddressOffset, i);
        side->send(reply);
    }
    const std::vector<std::uint8_t> notice{'h', 'i', 0};
    side->send(fakeserver::makeMessage(MSG_SERVER_NOTICE, notice));
    EXPECT_FALSE(pumpUntil([&] { return news.count(EVT_MESSAGE_BOX) > 0; }, 1s));

    std::vector<DriverQueueEntry> taken;
    std::thread driverThread([&] {
        while (taken.size() < kReplies) {
            std::optional<DriverQueueEntry> entry = driver->driverTxBlockingTake();
            if (!entry || entry->message.type() == MSG_DRIVER_QUIT)
                return;
            taken.push_back(std::move(*entry));
        }
    });
    EXPECT_TRUE(pumpUntil([&] { return news.count(EVT_MESSAGE_BOX) == 1; }));
    driver->stop(); // ends the thread's wait should a reply be missing
    driverThread.join();
    ASSERT_EQ(taken.size(), kReplies);
    for (std::uint32_t i = 0; i < kReplies; ++i) {
        EXPECT_EQ(taken[i].message.type(), MSG_BULK_INT_TRANSFER_ACK);
        EXPECT_EQ(taken[i].message.deviceAddress(), i);
        EXPECT_EQ(taken[i].connectionId, id);
    }
}

// Two servers may offer devices at the same address; each use request stands for its own.
// Of several bound, the first holds the claim to be presented; the others go back, until the
// claim ends with its presentation or its connection.
TEST(ClientDriverUseRequests, TheFirstDeviceBoundIsPresentedAndTheOthersGoBack)
{
    using Claim = ClientDriver::BindClaim;
    NullClientDriverHost host;
    RecordingDriver driver(host);
    const DeviceId first{1, 5};
    const DeviceId second{2, 5};
    const DeviceId third{2, 6};

    EXPECT_EQ(driver.claimPresentation(first).kind, Claim::unasked);
    driver.noteUseRequest(first);
    driver.noteUseRequest(second);
    driver.noteUseRequest(third);
    EXPECT_EQ(driver.claimPresentation(first).kind, Claim::present);
    EXPECT_TRUE(driver.holdsClaim(first));
    EXPECT_FALSE(driver.holdsClaim(second));
    const Claim other = driver.claimPresentation(second);
    EXPECT_EQ(other.kind, Claim::release);
    EXPECT_EQ(other.holder, first);
    EXPECT_EQ(driver.claimPresentation(second).kind, Claim::unasked) << "answered once";
    // The device about to be presented counts as presented from its bind on.
    EXPECT_EQ(driver.presentedDevices(), std::vector<DeviceId>{first});
    // A second bind of the device that holds the claim leaves it alone.
    driver.noteUseRequest(first);
    EXPECT_EQ(driver.claimPresentation(first).kind, Claim::unasked);
    EXPECT_TRUE(driver.holdsClaim(first));

    driver.endClaim(second); // not its claim
    EXPECT_TRUE(driver.holdsClaim(first));
    driver.endClaim(first);
    EXPECT_TRUE(driver.presentedDevices().empty());
    EXPECT_EQ(driver.claimPresentation(third).kind, Claim::present);

    // A closed connection's requests and claim are forgotten.
    driver.noteUseRequest(first);
    driver.noteUseRequest(second);
    driver.forgetUseRequests(2);
    EXPECT_FALSE(driver.holdsClaim(third));
    EXPECT_EQ(driver.claimPresentation(second).kind, Claim::unasked);
    driver.dropUseRequest(first);
    EXPECT_EQ(driver.claimPresentation(first).kind, Claim::unasked);
    driver.endClaim(first);

    driver.addPresentedDevice(first, 1);
    driver.addPresentedDevice(second, 2);
    EXPECT_EQ(driver.devicesInUse(), 2u);
    driver.removePresentedDevice(first);
    driver.removePresentedDevice(first);
    EXPECT_EQ(driver.devicesInUse(), 1u);
}
