// A fake server with devices: the client sees them offered, uses one (the driver gets the
// bind with the server's speed and descriptors), gives it back, and uses one that wants a
// password.
#include <gtest/gtest.h>

#include "app/DeviceTestSupport.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "net/MessageCatalogue.h"
#include "qngadget/SessionHarness.h"

using namespace sessiontest;
using devicetest::qualified;
using fakeserver::Device;
using fakeserver::DeviceModel;
using fakeserver::FakeServer;

namespace {

Device makeDevice(std::uint32_t address, std::uint16_t product, fakeserver::Speed speed)
{
    // Each device gets vendor 0x1d6b, a name built from its address, and the built-in vendor-bulk
    // descriptors generated for it. The first test calls this again to rebuild the descriptors it
    // expects the bind to carry.
    Device device;
    device.address = address;
    device.idVendor = 0x1d6b;
    device.idProduct = product;
    device.product = "Loopback " + std::to_string(address);
    device.speed = speed;
    device.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::VendorBulk, device);
    return device;
}

// The last state the client was told of each device of a connection.
std::map<std::uint32_t, DeviceEvent> latestStates(const EventRecorder& events)
{
    // A later event for an address overwrites an earlier one, so the map keeps the newest state.
    // Events whose payload cannot be read as a DeviceEvent are skipped.
    std::map<std::uint32_t, DeviceEvent> states;
    for (const auto& event : events.of(EVT_DEVICE_STATE)) {
        if (auto state = payloadOf<DeviceEvent>(event))
            states[state->address] = *state;
    }
    return states;
}

class DeviceSessionTest : public testing::Test {
protected:
    DeviceSessionTest()
    {
        // Device 3 is the only one with a user name and password, and it runs at full speed;
        // devices 1 and 2 have none.
        Device withPassword = makeDevice(3, 0x0103, fakeserver::Speed::Full);
        withPassword.password = "s3cret";
        withPassword.userName = "anna";
        model = std::make_shared<DeviceModel>(options.behaviour.hello.uuid,
                                              std::vector<Device>{makeDevice(1, 0x0101, fakeserver::Speed::High),
                                                                  makeDevice(2, 0x0102, fakeserver::Speed::Full),
                                                                  withPassword});
        // The model goes into the options before the server is built from them, so the server
        // offers its devices.
        options.handlers.push_back(model);
        server = std::make_unique<FakeServer>(options);
    }

    // Members are initialised in declaration order, so options exist before the constructor body
    // reads them, and the recorder keeps only state, bind-ack and unbind-ack events.
    fakeserver::FakeServerOptions options = serverOptions("SERIAL-D");
    std::shared_ptr<DeviceModel> model;
    std::unique_ptr<FakeServer> server;
    EventRecorder events{{EVT_DEVICE_STATE, EVT_BIND_ACK, EVT_UNBIND_ACK}};
    Session session;
};

} // namespace

TEST_F(DeviceSessionTest, UsesAnOfferedDeviceAndGivesItBack)
{
    const std::uint16_t id = session.connectTo(*server, "SERIAL-D");
    // The client must be told of all three devices before the test goes on; each is then in state
    // 1, offered on this connection.
    ASSERT_TRUE(pumpUntil([&] { return latestStates(events).size() == 3; }));
    for (const auto& [address, state] : latestStates(events)) {
        EXPECT_EQ(state.state, 1) << address;
        EXPECT_EQ(state.connectionId, id);
        EXPECT_EQ(state.idVendor, 0x1d6b);
    }

    RecordingDriver& driver = session.createDriver();
    // Asks to use device 1; the driver first takes the device, and then the bind acknowledgement
    // reaches it.
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, qualified({id, 1}));
    ASSERT_TRUE(pumpUntil([&] { return !driver.taken().empty(); }));
    auto bound = driver.waitFor(MSG_BIND_ACK);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->connectionId, id);
    EXPECT_EQ(bound->address, 1u);
    const Device used = makeDevice(1, 0x0101, fakeserver::Speed::High);
    // The bind message holds 38 bytes ahead of the descriptors, and the speed sits in byte 37, so
    // the size is 38 plus the descriptor length.
    ASSERT_EQ(bound->bytes.size(), 38 + used.descriptors.size());
    EXPECT_EQ(bound->bytes[37], 2); // high speed
    EXPECT_EQ(std::vector<std::uint8_t>(bound->bytes.begin() + 38, bound->bytes.end()), used.descriptors);

    // The server then shows the device bound by this client.
    ASSERT_TRUE(pumpUntil([&] { return latestStates(events)[1].state == 3; }));
    const DeviceEvent state = latestStates(events)[1];
    // The device is bound to this client's own connection, so the two UUIDs are equal.
    EXPECT_EQ(state.boundConnectionUUID, state.connectionUUID);
    auto ack = payloadOf<BindAckEvent>(events.of(EVT_BIND_ACK).at(0));
    ASSERT_TRUE(ack);
    // Result 0 is what a successful bind returns.
    EXPECT_EQ(ack->result, 0);

    postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, qualified({id, 1}));
    // Both the unbind acknowledgement and the return to state 1 are awaited, since neither alone
    // shows the device given back.
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_UNBIND_ACK) == 1 && latestStates(events)[1].state == 1; }));
    auto unbind = driver.waitFor(MSG_UNBIND_DEVICE);
    ASSERT_TRUE(unbind);
    EXPECT_EQ(unbind->address, 1u);
    // The server side must also free the device within kWait.
    EXPECT_TRUE(model->waitUntilFree(1, kWait));
}

TEST_F(DeviceSessionTest, ADeviceWithAPasswordIsBoundOnlyWithTheRightOne)
{
    const std::uint16_t id = session.connectTo(*server, "SERIAL-D");
    RecordingDriver& driver = session.createDriver();
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, qualified({id, 3}));
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) == 1; }));
    // Asking without a password is answered with result 6 and no bind.
    EXPECT_EQ(payloadOf<BindAckEvent>(events.of(EVT_BIND_ACK).at(0))->result, 6);

    // The user name and password are joined by a single backslash; the escaped literal holds only
    // one.
    AddressConnIdStringPayload attempt(DeviceId{id, 3}, "anna\\wrong");
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, attempt);
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) == 2; }));
    // A wrong password gets result 7, which differs from the result for no password at all.
    EXPECT_EQ(payloadOf<BindAckEvent>(events.of(EVT_BIND_ACK).at(1))->result, 7);

    attempt.string = "anna\\s3cret";
    postPayloadEvent(EVT_USE_DEVICE_WITH_PASSWORD, attempt);
    ASSERT_TRUE(pumpUntil([&] { return events.count(EVT_BIND_ACK) == 3; }));
    EXPECT_EQ(payloadOf<BindAckEvent>(events.of(EVT_BIND_ACK).at(2))->result, 0);
    auto bound = driver.waitFor(MSG_BIND_ACK);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address, 3u);
    EXPECT_EQ(bound->bytes[37], 1); // full speed
    // The driver took the device only once over three attempts, so neither refused attempt handed
    // it over.
    EXPECT_EQ(driver.taken().size(), 1u);
}
