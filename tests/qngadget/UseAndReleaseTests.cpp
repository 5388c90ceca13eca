// The whole road of a device from a fake server's offer to its use and release: the
// application's records and use logic, the connection, the protocol handler and the driver
// queue, with the server's device model answering.
#include <gtest/gtest.h>

#include "app/EventIds.h"
#include "app/ThreadEvents.h"
#include "app/DeviceTestSupport.h"
#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "net/MessageCatalogue.h"
#include "qngadget/SessionHarness.h"

using namespace sessiontest;

namespace {

fakeserver::Device loopbackDevice(std::uint32_t address)
{
    fakeserver::Device device;
    device.address = address;
    device.idVendor = 0x1d6b;
    device.idProduct = static_cast<std::uint16_t>(0x0100 + address);
    device.product = "Loopback";
    device.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::VendorBulk, device);
    return device;
}

// The state the application's records hold for a device; 0xff when it is not there.
std::uint8_t recordedState(devicetest::DeviceSide& side, std::uint16_t connectionId, std::uint32_t address,
                           bool* ours = nullptr)
{
    return side.records.withRecords([&](const ConnectionStates& records) -> std::uint8_t {
        const DeviceEvent* device = findDevice(records, {connectionId, address}).device;
        if (device == nullptr)
            return 0xff;
        if (ours)
            *ours = isBoundByThisClient(*device);
        return device->state;
    });
}

} // namespace

TEST(UseAndRelease, TheRecordsFollowADeviceFromOfferToUseAndBack)
{
    fakeserver::FakeServerOptions options = serverOptions("SERIAL-U");
    auto model = std::make_shared<fakeserver::DeviceModel>(
        options.behaviour.hello.uuid, std::vector<fakeserver::Device>{loopbackDevice(1), loopbackDevice(2)});
    options.handlers.push_back(model);
    fakeserver::FakeServer server(options);
    devicetest::DeviceSide application;
    Session session;
    RecordingDriver& driver = session.createDriver();

    const std::uint16_t id = session.connectTo(server, "SERIAL-U");
    ASSERT_TRUE(pumpUntil([&] { return recordedState(application, id, 1) == 1 && recordedState(application, id, 2) == 1; }));

    postPayloadEvent(EVT_REQUEST_USE_DEVICE, devicetest::qualified({id, 2}));
    bool ours = false;
    ASSERT_TRUE(pumpUntil([&] { return recordedState(application, id, 2, &ours) == 3; }));
    EXPECT_TRUE(ours);
    auto bound = driver.waitFor(MSG_BIND_ACK);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address, 2u);
    EXPECT_EQ(bound->connectionId, id);
    EXPECT_EQ(bound->bytes[37], 2); // high speed
    EXPECT_EQ(std::vector<std::uint8_t>(bound->bytes.begin() + 38, bound->bytes.end()), loopbackDevice(2).descriptors);

    // One device at a time: a second use is refused before it reaches the server.
    postPayloadEvent(EVT_REQUEST_USE_DEVICE, devicetest::qualified({id, 1}));
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(server.waitForConnection(kWait)->log().count(MSG_USE_DEVICE), 1u);

    postPayloadEvent(EVT_REQUEST_STOP_USING_DEVICE, devicetest::qualified({id, 2}));
    ASSERT_TRUE(pumpUntil([&] { return recordedState(application, id, 2) == 1; }));
    EXPECT_TRUE(model->waitUntilFree(2, kWait));
    EXPECT_TRUE(driver.waitFor(MSG_UNBIND_DEVICE));
}
