// The whole device path in one process: a fake server on loopback, the client's connection,
// protocol handler and gadget, and a simulated USB host on the gadget's side.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "app/DeviceTestSupport.h"
#include "app/EventIds.h"
#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"
#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DeviceModel.h"
#include "fakeserver/TransferHandler.h"
#include "qngadget/LinuxClientGadget.h"
#include "net/MessageCatalogue.h"
#include "qngadget/SessionHarness.h"
#include "qngadget/sim/SimulatedUsbHost.h"
#include "support/CapturedLog.h"

using namespace sessiontest;
using devicetest::qualified;

namespace {

constexpr std::uint32_t kAddress = 7;
constexpr auto kShort = std::chrono::milliseconds(300);

constexpr const char* kVendor = "Fake Vendor with 64-byte string";

fakeserver::Device makeDevice(fakeserver::DescriptorKind kind, fakeserver::Speed speed,
                              fakeserver::DataBehaviour behaviour = fakeserver::DataBehaviour::Echo)
{
    fakeserver::Device device;
    device.address = kAddress;
    device.idVendor = 0x1d6b;
    device.idProduct = 0x0104;
    // 31 characters: a 64-byte string descriptor, a whole number of endpoint 0's packets
    // but shorter than the host asks for.
    device.vendor = kVendor;
    device.product = "Fake Product";
    device.serial = "SN-0001";
    device.speed = speed;
    device.behaviour = behaviour;
    device.descriptors = fakeserver::builtInDescriptors(kind, device);
    return device;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

std::vector<std::uint8_t> enabledAddresses(const usbsim::SimulatedUsbHost& host)
{
    std::vector<std::uint8_t> addresses;
    for (const usbsim::EndpointInfo& endpoint : host.endpoints())
        addresses.push_back(endpoint.address);
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

// Ways a presentation ends.
enum class End { StopUsing, ServerGone, Suspend, DriverStop };

// A fake server offering one device, the client connected to it with its gadget on a
// simulated host.
class Presentation {
public:
    explicit Presentation(const fakeserver::Device& device, std::array<std::uint8_t, 3> version = {5, 0, 0},
                          const std::string& udcDriverName = "dummy_udc", std::vector<fakeserver::Device> others = {})
    {
        fakeserver::FakeServerOptions options = serverOptions("SERIAL-G", version);
        others.insert(others.begin(), device);
        model = std::make_shared<fakeserver::DeviceModel>(options.behaviour.hello.uuid, std::move(others));
        transfers = std::make_shared<fakeserver::TransferHandler>(model);
        options.handlers = {model, transfers};
        server = std::make_unique<fakeserver::FakeServer>(options);
        // A server that goes away is noticed by its silence.
        session.application.values["/Transport/PingInterval"] = "1";
        session.application.values["/Transport/PingTimeout"] = "3";
        gadget = &session.createGadget(GadgetPlatform{[this] { return host.open(); }, udcDriverName, "dummy_udc.0"});
        connectionId = session.connectTo(*server, "SERIAL-G");
    }

    // Asks the server for the device and waits until the host sees it attach.
    bool use(std::uint32_t address = kAddress)
    {
        postPayloadEvent(EVT_PERFORM_USE_DEVICE, qualified(DeviceId{connectionId, address}));
        return pumpUntil([this] { return host.connected(); });
    }

    usbsim::EnumeratedDevice useAndEnumerate()
    {
        EXPECT_TRUE(use());
        std::string error;
        std::optional<usbsim::EnumeratedDevice> device = host.enumerate(&error);
        EXPECT_TRUE(device) << error;
        return device.value_or(usbsim::EnumeratedDevice{});
    }

    void stopUsing() { postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, qualified(device())); }

    void end(End how)
    {
        switch (how) {
        case End::StopUsing:
            stopUsing();
            break;
        case End::ServerGone:
            server->stop();
            break;
        case End::Suspend:
            host.suspend();
            break;
        case End::DriverStop:
            gadget->stop();
            break;
        }
    }

    DeviceId device() const { return {connectionId, kAddress}; }

    bool waitForEndpoints(std::vector<std::uint8_t> expected)
    {
        std::sort(expected.begin(), expected.end());
        return pumpUntil([&] { return enabledAddresses(host) == expected; });
    }

    int setInterface(std::uint8_t interface, std::uint8_t alternate)
    {
        return host.control({0x01, 11, alternate, interface, 0}).status;
    }

    usbsim::SimulatedUsbHost host;
    std::shared_ptr<fakeserver::DeviceModel> model;
    std::shared_ptr<fakeserver::TransferHandler> transfers;
    std::unique_ptr<fakeserver::FakeServer> server;
    Session session;
    LinuxClientGadget* gadget = nullptr;
    std::uint16_t connectionId = 0;
};

} // namespace

TEST(GadgetEndToEnd, TheHostEnumeratesTheServersDeviceAtItsSpeed)
{
    struct Case {
        fakeserver::DescriptorKind kind;
        fakeserver::Speed speed;
        std::uint8_t hostSpeed;
        std::vector<std::uint8_t> endpoints;
    };
    const Case cases[] = {
        {fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High, RAW_SPEED_HIGH, {0x02, 0x81}},
        {fakeserver::DescriptorKind::HidInterrupt, fakeserver::Speed::Full, RAW_SPEED_FULL, {0x81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        const fakeserver::Device device = makeDevice(c.kind, c.speed);
        Presentation presentation(device);
        const usbsim::EnumeratedDevice seen = presentation.useAndEnumerate();
        EXPECT_EQ(seen.speed, c.hostSpeed);
        EXPECT_EQ(seen.idVendor(), 0x1d6b);
        EXPECT_EQ(seen.idProduct(), 0x0104);
        EXPECT_EQ(seen.product, "Fake Product");
        EXPECT_EQ(seen.manufacturer, kVendor);
        // Every string came with the first read of 255 bytes: no read had to be retried.
        constexpr std::uint8_t kGetDescriptor = 6;
        constexpr std::uint8_t kStringDescriptor = 3;
        int stringReads = 0;
        for (const usbsim::SetupPacket& setup : presentation.host.controlRequests()) {
            const bool ofAString = (setup.value >> 8) == kStringDescriptor && (setup.value & 0xff) != 0;
            stringReads += setup.request == kGetDescriptor && ofAString ? 1 : 0;
        }
        EXPECT_EQ(stringReads, 3);
        EXPECT_EQ(seen.serial, "SN-0001");
        EXPECT_EQ(seen.configuration, 1);
        EXPECT_EQ(std::vector<std::uint8_t>(seen.deviceDescriptor.begin(), seen.deviceDescriptor.end()),
                  std::vector<std::uint8_t>(device.descriptors.begin(), device.descriptors.begin() + 18));
        EXPECT_TRUE(presentation.waitForEndpoints(c.endpoints));
        EXPECT_TRUE(pumpUntil([&] { return presentation.host.configured(); }));
    }
}

// A server that answers as if every request asked for 0xFFFF bytes, and echoes that, still
// has only what the host asked for written to endpoint 0.
TEST(GadgetEndToEnd, EndpointZeroAnswersNoMoreThanTheHostAskedWhateverTheServerEchoes)
{
    fakeserver::Device device = makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High);
    device.echoedLength = 0xFFFF;
    Presentation presentation(device);
    const usbsim::EnumeratedDevice seen = presentation.useAndEnumerate();
    EXPECT_EQ(seen.idVendor(), 0x1d6b);
    EXPECT_EQ(seen.manufacturer, kVendor);
    EXPECT_EQ(seen.configuration, 1);
    constexpr std::uint8_t kGetDescriptor = 6;
    for (std::uint16_t asked : {1, 8, 9, 18, 64}) {
        SCOPED_TRACE(asked);
        for (std::uint16_t descriptor : {0x0100, 0x0200, 0x0301}) {
            const usbsim::ControlResult read = presentation.host.control({0x80, kGetDescriptor, descriptor, 0, asked});
            ASSERT_EQ(read.status, 0);
            EXPECT_LE(read.data.size(), asked);
        }
    }
    const usbsim::ControlResult header = presentation.host.control({0x80, kGetDescriptor, 0x0200, 0, 9});
    EXPECT_EQ(std::vector<std::uint8_t>(header.data.begin(), header.data.end()),
              std::vector<std::uint8_t>(device.descriptors.begin() + 18, device.descriptors.begin() + 27));
}

TEST(GadgetEndToEnd, BulkDataEchoesThroughTheServerInEverySize)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 2048u, 10000u}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint8_t> data = pattern(size, static_cast<std::uint8_t>(size));
        const usbsim::TransferResult out = presentation.host.bulkOut(0x02, data);
        ASSERT_EQ(out.status, 0);
        const usbsim::TransferResult in = presentation.host.bulkIn(0x81, size);
        ASSERT_EQ(in.status, 0);
        EXPECT_EQ(in.data, data);
    }
}

TEST(GadgetEndToEnd, InterruptReportsReachTheHost)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::HidInterrupt, fakeserver::Speed::Full,
                                         fakeserver::DataBehaviour::Reports));
    presentation.useAndEnumerate();
    ASSERT_TRUE(presentation.waitForEndpoints({0x81}));
    std::vector<std::vector<std::uint8_t>> reports;
    for (int i = 0; i < 3; ++i) {
        const usbsim::TransferResult in = presentation.host.bulkIn(0x81, 8);
        ASSERT_EQ(in.status, 0);
        EXPECT_EQ(in.data.size(), 8u);
        reports.push_back(in.data);
    }
    EXPECT_NE(reports[0], reports[1]);
}

TEST(GadgetEndToEnd, ConfigurationEnablesAlternateZeroAndSetInterfaceSwitches)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulkAlternate, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    EXPECT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    ASSERT_EQ(presentation.setInterface(0, 1), 0);
    EXPECT_TRUE(presentation.waitForEndpoints({0x04, 0x83}));
    ASSERT_EQ(presentation.setInterface(0, 0), 0);
    EXPECT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    // Configuration 0 leaves no endpoint enabled.
    EXPECT_EQ(presentation.host.control({0x00, 9, 0, 0, 0}).status, 0);
    EXPECT_TRUE(presentation.waitForEndpoints({}));
}

// The host's first transfer comes right after the status stage, as the kernel's own test
// driver sends it: the endpoints of the new configuration or setting are there by then.
TEST(GadgetEndToEnd, TheFirstTransferAfterAConfigurationOrSettingMovesData)
{
    enum class Change { Configuration, Setting };
    struct Case {
        Change change;
        bool in;
    };
    const Case cases[] = {
        {Change::Configuration, true}, {Change::Configuration, false}, {Change::Setting, true}, {Change::Setting, false}};
    constexpr int kRounds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.change == Change::Configuration ? "configuration" : "setting") +
                     (c.in ? " in" : " out"));
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulkAlternate, fakeserver::Speed::High,
                                             fakeserver::DataBehaviour::SourceSink));
        presentation.useAndEnumerate();
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            // Alternate 1 has endpoints 0x04 and 0x83 in place of 0x02 and 0x81.
            const bool alternate = c.change == Change::Setting && round % 2 == 0;
            const int status = c.change == Change::Configuration ? presentation.host.control({0x00, 9, 1, 0, 0}).status
                                                                 : presentation.setInterface(0, alternate ? 1 : 0);
            ASSERT_EQ(status, 0);
            if (c.in) {
                const usbsim::TransferResult in = presentation.host.bulkIn(alternate ? 0x83 : 0x81, 512);
                ASSERT_EQ(in.status, 0);
                EXPECT_EQ(in.data.size(), 512u);
            } else {
                const usbsim::TransferResult out = presentation.host.bulkOut(alternate ? 0x04 : 0x02, pattern(100, 1));
                ASSERT_EQ(out.status, 0);
                EXPECT_EQ(out.actual, 100u);
            }
        }
    }
}

// A request without data stage is answered by the server before the host hears of it, so a
// refusal stalls it. One with data stage has been accepted with its data: the host cannot
// learn of a refusal then. Either way the next request is untouched.
TEST(GadgetEndToEnd, ARefusedRequestIsStalledWhenItHasNoDataStageAndTheNextOneSucceeds)
{
    struct Case {
        const char* name;
        usbsim::SetupPacket setup;
        std::vector<std::uint8_t> data;
        int status;
    };
    // The fake server stalls these vendor requests.
    const Case cases[] = {
        {"out without data", {0x40, 0x42, 0, 0, 0}, {}, -EPIPE},
        {"out with data", {0x40, 0x42, 0, 0, 4}, {1, 2, 3, 4}, 0},
        {"in", {0xc0, 0x43, 0, 0, 8}, {}, -EPIPE},
    };
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    constexpr std::uint8_t kGetDescriptor = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(presentation.host.control(c.setup, c.data).status, c.status);
        const usbsim::ControlResult next = presentation.host.control({0x80, kGetDescriptor, 0x0100, 0, 18});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.data.size(), 18u);
    }
}

// The server holds an IN request until the device has data, and a setting or configuration
// selected again replaces the endpoint: the new endpoint takes the request over instead of
// asking anew, so the server holds one request and the host finds its packet, however often
// the host selects it (as Linux does after each port reset).
TEST(GadgetEndToEnd, AnEndpointKeepsOneRequestAcrossSetInterfaceAndSetConfiguration)
{
    constexpr std::size_t kChanges = 5;
    const std::array<usbsim::SetupPacket, 2> changes{{{0x01, 11, 0, 0, 0}, {0x00, 9, 1, 0, 0}}};
    for (const usbsim::SetupPacket& change : changes) {
        SCOPED_TRACE(change.request);
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High,
                                             fakeserver::DataBehaviour::SourceSink));
        presentation.useAndEnumerate();
        ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
        fakeserver::TransferHandler& server = *presentation.transfers;
        const auto held = [&](std::size_t count) {
            return server.waitForActivity(
                kAddress, [&](const fakeserver::DeviceActivity& a) { return a.heldInRequests == count; }, kWait);
        };
        const auto moreThanOneHeld = [&] {
            return server.waitForActivity(
                kAddress, [](const fakeserver::DeviceActivity& a) { return a.heldInRequests > 1; }, kShort);
        };
        // The endpoint's first request is held, or its packet waits for the host, which makes
        // room for the next request by reading it.
        server.setAnswering(false);
        const auto requests = [](const fakeserver::DeviceActivity& a) {
            const auto in = a.endpoints.find(0x81);
            return a.heldInRequests + (in == a.endpoints.end() ? 0 : in->second.inRequestsAnswered);
        };
        ASSERT_TRUE(server.waitForActivity(
            kAddress, [&](const fakeserver::DeviceActivity& a) { return requests(a) == 1; }, kWait));
        if (server.activity(kAddress).heldInRequests == 0) {
            ASSERT_EQ(presentation.host.bulkIn(0x81, 512).status, 0);
        }
        ASSERT_TRUE(held(1));
        for (std::size_t n = 0; n < kChanges; ++n)
            ASSERT_EQ(presentation.host.control(change).status, 0);
        EXPECT_FALSE(moreThanOneHeld());
        ASSERT_TRUE(held(1));
        server.setAnswering(true);
        ASSERT_TRUE(held(0));
        server.setAnswering(false);

        std::size_t reads = 0;
        while (reads <= kChanges && presentation.host.bulkIn(0x81, 512, kShort).status == 0)
            ++reads;
        EXPECT_EQ(reads, 1u);
        EXPECT_TRUE(held(1));
        EXPECT_FALSE(moreThanOneHeld());
    }
}

// The packed replies of newer servers and the plain ones of older servers.
TEST(GadgetEndToEnd, IsochronousStreamsRunBothWaysWithEmptyPackets)
{
    for (std::array<std::uint8_t, 3> version : {std::array<std::uint8_t, 3>{5, 0, 0}, {3, 7, 0}}) {
        SCOPED_TRACE(version[0]);
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::IsoStream, fakeserver::Speed::High),
                                  version);
        presentation.useAndEnumerate();
        EXPECT_TRUE(presentation.waitForEndpoints({}));
        ASSERT_EQ(presentation.setInterface(0, 1), 0);
        ASSERT_TRUE(presentation.waitForEndpoints({0x03, 0x83}));

        const usbsim::IsoInResult in = presentation.host.isoIn(0x83, 20);
        ASSERT_EQ(in.status, 0);
        ASSERT_EQ(in.packets.size(), 20u);
        std::size_t inBytes = 0;
        for (const auto& packet : in.packets)
            inBytes += packet.size();
        EXPECT_GT(inBytes, 0u);

        std::vector<std::vector<std::uint8_t>> packets;
        std::uint64_t outBytes = 0;
        for (std::size_t i = 0; i < 20; ++i) {
            packets.push_back(i % 3 == 0 ? std::vector<std::uint8_t>{} : pattern(100 + i, 1));
            outBytes += packets.back().size();
        }
        const usbsim::IsoOutResult out = presentation.host.isoOut(0x03, packets);
        ASSERT_EQ(out.status, 0);
        // The server counts the packets that carried data.
        EXPECT_TRUE(presentation.transfers->waitForActivity(
            kAddress, [&](const fakeserver::DeviceActivity& a) {
                auto endpoint = a.endpoints.find(0x03);
                return endpoint != a.endpoints.end() && endpoint->second.bytesReceived == outBytes &&
                       endpoint->second.packetsReceived == 13;
            },
            kWait));
    }
}

// The last packets of an isochronous OUT stream, fewer than a message's ten, reach the server
// when the host ends the stream with a new setting or configuration, and before it: the server
// takes packets only for an endpoint of the setting it has.
TEST(GadgetEndToEnd, TheEndOfAnIsochronousOutStreamReachesTheServerBeforeTheRequestThatEndsIt)
{
    const struct {
        const char* name;
        usbsim::SetupPacket request;
    } ends[] = {
        {"setting 0", {0x01, 11, 0, 0, 0}},
        {"configuration 1 again", {0x00, 9, 1, 0, 0}},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::IsoStream, fakeserver::Speed::High));
        presentation.useAndEnumerate();
        ASSERT_EQ(presentation.setInterface(0, 1), 0);
        ASSERT_TRUE(presentation.waitForEndpoints({0x03, 0x83}));
        std::vector<std::vector<std::uint8_t>> packets;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < 25; ++i) {
            packets.push_back(pattern(100 + i, 3));
            bytes += packets.back().size();
        }
        ASSERT_EQ(presentation.host.isoOut(0x03, packets).status, 0);
        ASSERT_EQ(presentation.host.control(end.request).status, 0);
        ASSERT_TRUE(presentation.waitForEndpoints({}));
        EXPECT_TRUE(presentation.transfers->waitForActivity(
            kAddress, [&](const fakeserver::DeviceActivity& a) {
                auto endpoint = a.endpoints.find(0x03);
                return endpoint != a.endpoints.end() && endpoint->second.packetsReceived == 25 &&
                       endpoint->second.bytesReceived == bytes;
            },
            kWait));
    }
}

// A stream that stops without a new setting leaves fewer than ten packets held: they reach the
// server once no packet has come for half a batch time (5 ms here), not with the next ones.
TEST(GadgetEndToEnd, TheLastPacketsOfAStoppedIsochronousOutStreamReachTheServerWithinABatchTime)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::IsoStream, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    ASSERT_EQ(presentation.setInterface(0, 1), 0);
    ASSERT_TRUE(presentation.waitForEndpoints({0x03, 0x83}));
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < 13; ++i)
        packets.push_back(pattern(100 + i, 5));
    ASSERT_EQ(presentation.host.isoOut(0x03, packets).status, 0);
    const auto received = [](std::uint64_t count) {
        return [count](const fakeserver::DeviceActivity& a) {
            auto endpoint = a.endpoints.find(0x03);
            return endpoint != a.endpoints.end() && endpoint->second.packetsReceived == count;
        };
    };
    EXPECT_TRUE(presentation.transfers->waitForActivity(kAddress, received(13), std::chrono::milliseconds(1000)));
}

// An isochronous IN endpoint keeps three requests of ten packets out, and asks for the next
// ten once the host starts on a reply, so that what waits for the host stays bounded however
// fast the server answers: by three replies and the one being written.
TEST(GadgetEndToEnd, IsochronousInKeepsThreeRequestsOfTenOut)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::IsoStream, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    ASSERT_EQ(presentation.setInterface(0, 1), 0);
    ASSERT_TRUE(presentation.waitForEndpoints({0x03, 0x83}));
    const auto answered = [](std::uint64_t atLeast) {
        return [atLeast](const fakeserver::DeviceActivity& a) {
            auto endpoint = a.endpoints.find(0x83);
            return endpoint != a.endpoints.end() && endpoint->second.inRequestsAnswered >= atLeast;
        };
    };
    // The first reply's packets are on their way to the host, which frees its slot.
    ASSERT_TRUE(presentation.transfers->waitForActivity(kAddress, answered(4), kWait));
    EXPECT_FALSE(presentation.transfers->waitForActivity(kAddress, answered(5), kShort))
        << "a request before the host started on the second reply";
    ASSERT_EQ(presentation.host.isoIn(0x83, 9).status, 0);
    EXPECT_FALSE(presentation.transfers->waitForActivity(kAddress, answered(5), kShort));
    ASSERT_EQ(presentation.host.isoIn(0x83, 1).status, 0);
    EXPECT_TRUE(presentation.transfers->waitForActivity(kAddress, answered(5), kWait));
    EXPECT_FALSE(presentation.transfers->waitForActivity(kAddress, answered(6), kShort));
}

// A request that the server holds is given up after four batch times and 200 ms (here 240 ms)
// and asked again: the stream goes on once the server answers, where the request held would
// have ended it for good.
TEST(GadgetEndToEnd, AnIsochronousInRequestNotAnsweredIsGivenUpAndAskedAgain)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::IsoStream, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    fakeserver::TransferHandler& server = *presentation.transfers;
    server.setAnswering(false);
    ASSERT_EQ(presentation.setInterface(0, 1), 0);
    ASSERT_TRUE(presentation.waitForEndpoints({0x03, 0x83}));
    const auto held = [](std::size_t count) {
        return [count](const fakeserver::DeviceActivity& a) { return a.heldInRequests >= count; };
    };
    ASSERT_TRUE(server.waitForActivity(kAddress, held(3), kWait));
    EXPECT_FALSE(server.waitForActivity(kAddress, held(4), std::chrono::milliseconds(150))) << "given up too soon";
    ASSERT_TRUE(server.waitForActivity(kAddress, held(6), kWait));
    server.setAnswering(true);
    const usbsim::IsoInResult in = presentation.host.isoIn(0x83, 30);
    ASSERT_EQ(in.status, 0);
    EXPECT_EQ(in.packets.size(), 30u);
    EXPECT_TRUE(server.waitForActivity(
        kAddress, [](const fakeserver::DeviceActivity& a) { return a.heldInRequests == 0; }, kWait));
}

TEST(GadgetEndToEnd, AStalledEndpointHaltsUntilTheHostClearsIt)
{
    fakeserver::Device device = makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High,
                                           fakeserver::DataBehaviour::SourceSink);
    device.stallAfter = 2;
    Presentation presentation(device);
    presentation.useAndEnumerate();
    ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    EXPECT_EQ(presentation.host.bulkIn(0x81, 512).status, 0);
    EXPECT_EQ(presentation.host.bulkIn(0x81, 512).status, -EPIPE);
    EXPECT_TRUE(presentation.transfers->waitForActivity(
        kAddress, [](const fakeserver::DeviceActivity& a) { return a.clearHalts == 1; }, kWait));
    EXPECT_EQ(presentation.host.clearHalt(0x81), 0);
    const usbsim::TransferResult after = presentation.host.bulkIn(0x81, 512);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.data.size(), 512u);
}

// Each stall is answered by one clear halt, and the next request waits for the halt to be
// cleared: however often the device stalls, its IN endpoint has one request at the server.
TEST(GadgetEndToEnd, AnEndpointThatKeepsStallingKeepsOneRequestInFlight)
{
    constexpr std::uint32_t kStalls = 5;
    // Echo with nothing sent out holds the request that follows the stalls.
    fakeserver::Device device = makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High);
    device.stallAfter = 1;
    device.stallCount = kStalls;
    Presentation presentation(device);
    presentation.useAndEnumerate();
    ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    ASSERT_TRUE(presentation.transfers->waitForActivity(
        kAddress, [](const fakeserver::DeviceActivity& a) { return a.clearHalts == kStalls && a.heldInRequests > 0; },
        kWait));
    EXPECT_FALSE(presentation.transfers->waitForActivity(
        kAddress, [](const fakeserver::DeviceActivity& a) { return a.heldInRequests > 1 || a.clearHalts > kStalls; },
        kShort));
    const fakeserver::DeviceActivity activity = presentation.transfers->activity(kAddress);
    EXPECT_EQ(activity.heldInRequests, 1u);
    EXPECT_EQ(activity.endpoints.at(0x81).inRequestsAnswered, kStalls);

    // The one request carries the device's next data once the host has cleared the halt.
    EXPECT_EQ(presentation.host.clearHalt(0x81), 0);
    const std::vector<std::uint8_t> data = pattern(100, 3);
    ASSERT_EQ(presentation.host.bulkOut(0x02, data).status, 0);
    const usbsim::TransferResult in = presentation.host.bulkIn(0x81, 512);
    EXPECT_EQ(in.status, 0);
    EXPECT_EQ(in.data, data);
}

TEST(GadgetEndToEnd, ABusResetShutsTheEndpointsAndTellsTheServer)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High));
    presentation.useAndEnumerate();
    ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
    const std::uint32_t resetsBefore = presentation.transfers->activity(kAddress).resets;
    ASSERT_TRUE(presentation.host.reset());
    EXPECT_TRUE(presentation.waitForEndpoints({}));
    EXPECT_TRUE(presentation.transfers->waitForActivity(
        kAddress, [&](const fakeserver::DeviceActivity& a) { return a.resets == resetsBefore + 1; }, kWait));
    EXPECT_EQ(presentation.host.control({0x00, 9, 1, 0, 0}).status, 0);
    EXPECT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
}

// Stop using, the server going away and the host suspending the bus all end the
// presentation while the host waits in a transfer; nothing hangs.
TEST(GadgetEndToEnd, ThePresentationEndsWhileTheHostWaitsInATransfer)
{
    for (End end : {End::StopUsing, End::ServerGone, End::Suspend}) {
        SCOPED_TRACE(static_cast<int>(end));
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High));
        presentation.useAndEnumerate();
        ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
        // Nothing was sent out, so the echo holds the IN request and the host waits.
        std::optional<usbsim::TransferResult> pending;
        std::thread reader([&] { pending = presentation.host.bulkIn(0x81, 512, std::chrono::milliseconds(8000)); });
        ASSERT_TRUE(presentation.transfers->waitForActivity(
            kAddress, [](const fakeserver::DeviceActivity& a) { return a.heldInRequests > 0; }, kWait));
        presentation.end(end);
        EXPECT_TRUE(pumpUntil([&] { return !presentation.host.gadgetOpen(); }));
        reader.join();
        ASSERT_TRUE(pending);
        EXPECT_NE(pending->status, 0);
        if (end != End::ServerGone) {
            EXPECT_TRUE(presentation.model->waitUntilFree(kAddress, kWait));
        }
        // The gadget closes its file before it forgets the device, on its own thread.
        EXPECT_TRUE(pumpUntil([&] { return presentation.gadget->devicesInUse() == 0; }))
            << presentation.gadget->devicesInUse();
    }
}

// Only a device that this client asked for is presented.
TEST(GadgetEndToEnd, ABindAcknowledgementThatWasNotAskedForIsNotPresented)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High));
    Message bind = Message::allocate(5);
    bind.setType(MSG_BIND_ACK);
    bind.setDeviceAddress(kAddress);
    bind.payload()[0] = 1;
    bind.payload()[4] = 2;
    presentation.gadget->driverTxPut(std::move(bind), presentation.connectionId);
    EXPECT_FALSE(pumpUntil([&] { return presentation.host.connected(); }, kShort));
    EXPECT_TRUE(presentation.use());
}

// A device that cannot be presented goes back to its server instead of staying bound.
TEST(GadgetEndToEnd, ADeviceThatCannotBePresentedIsReleasedAtTheServer)
{
    Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High),
                              {5, 0, 0}, "no_such_udc");
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, qualified(presentation.device()));
    auto serverSide = presentation.session.serverSide(*presentation.server);
    EXPECT_TRUE(pumpUntil([&] { return serverSide->log().count(MSG_STOP_USING_DEVICE) == 1; }));
    EXPECT_TRUE(presentation.model->waitUntilFree(kAddress, kWait));
    EXPECT_FALSE(presentation.host.connected());
    EXPECT_EQ(presentation.gadget->devicesInUse(), 0u);
}

namespace {

const usbsim::SetupPacket kGetDeviceDescriptor{0x80, 6, 0x0100, 0, 18};

// A control answer as a server would send it, echoing `setup`.
Message controlAnswer(const usbsim::SetupPacket& setup, std::int32_t status, const std::vector<std::uint8_t>& data = {})
{
    Message answer = Message::allocate(static_cast<std::uint32_t>(16 + data.size()));
    answer.setType(MSG_CONTROL_TRANSFER_ACK);
    answer.setDeviceAddress(kAddress);
    WireWriter payload = answer.payloadWriter();
    payload.u8(0, setup.requestType);
    payload.u8(1, setup.request);
    payload.u16le(2, setup.value);
    payload.u16le(4, setup.index);
    payload.u16le(6, setup.length);
    payload.u32le(8, static_cast<std::uint32_t>(status));
    payload.u32le(12, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), answer.payload() + 16);
    return answer;
}

// The host moves data through bulk OUT and IN while it runs; the transfers that failed.
class BulkTraffic {
public:
    explicit BulkTraffic(usbsim::SimulatedUsbHost& host) : host(host), thread([this] { run(); }) {}
    ~BulkTraffic() { finish(); }

    std::size_t finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        return failures;
    }
    std::size_t rounds() const { return done; }

private:
    void run()
    {
        for (std::uint8_t seed = 0; !stop; ++seed) {
            const std::vector<std::uint8_t> data = pattern(100, seed);
            const usbsim::TransferResult out = host.bulkOut(0x02, data);
            const usbsim::TransferResult in = host.bulkIn(0x81, 512);
            if (out.status != 0 || in.status != 0 || in.data != data)
                ++failures;
            ++done;
        }
    }

    usbsim::SimulatedUsbHost& host;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> failures{0};
    std::atomic<std::size_t> done{0};
    std::thread thread;
};

} // namespace

// Answers that no request awaits (made up, repeated, a SET_CONFIGURATION or SET_INTERFACE
// echo nobody sent, a configuration the descriptors lack) are dropped: the host's transfers
// go on untouched, the presentation stays and endpoint 0 answers the host's next request.
TEST(GadgetEndToEnd, ControlAnswersThatNoRequestAwaitsLeaveTheHostAndTheDeviceAlone)
{
    const usbsim::SetupPacket setConfigurationOne{0x00, 9, 1, 0, 0};
    struct Case {
        const char* name;
        // Asked by the host first, so that the answers below repeat an answered one.
        std::optional<usbsim::SetupPacket> answeredFirst;
        Message (*answer)();
        int times;
    };
    const Case cases[] = {
        {"a descriptor nobody asked for", std::nullopt,
         [] { return controlAnswer({0x80, 6, 0x0301, 0x0409, 255}, 4, {4, 3, 'X', 0}); }, 5},
        {"a SET_CONFIGURATION echo every 20 ms with none open", std::nullopt,
         [] { return controlAnswer({0x00, 9, 1, 0, 0}, 0); }, 25},
        {"a configuration the descriptors lack", std::nullopt, [] { return controlAnswer({0x00, 9, 7, 0, 0}, 0); }, 3},
        {"a setting the descriptors lack", std::nullopt, [] { return controlAnswer({0x01, 11, 1, 0, 0}, 0); }, 3},
        {"the answer to SET_CONFIGURATION again and again", setConfigurationOne,
         [] { return controlAnswer({0x00, 9, 1, 0, 0}, 0); }, 25},
        {"the answer to a descriptor again, with other data", kGetDeviceDescriptor,
         [] { return controlAnswer({0x80, 6, 0x0100, 0, 18}, 18, std::vector<std::uint8_t>(18, 0xee)); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fakeserver::Device device = makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High);
        Presentation presentation(device);
        testsupport::CapturedLog log;
        presentation.useAndEnumerate();
        ASSERT_TRUE(presentation.waitForEndpoints({0x02, 0x81}));
        if (c.answeredFirst) {
            ASSERT_EQ(presentation.host.control(*c.answeredFirst).status, 0);
        }
        const std::vector<usbsim::EndpointInfo> before = presentation.host.endpoints();
        {
            BulkTraffic traffic(presentation.host);
            for (int i = 0; i < c.times; ++i) {
                presentation.gadget->driverTxPut(c.answer(), presentation.connectionId);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(pumpUntil([&] { return traffic.rounds() > 10; }));
            EXPECT_EQ(traffic.finish(), 0u);
        }
        EXPECT_TRUE(presentation.host.connected());
        EXPECT_TRUE(presentation.host.gadgetOpen());
        const std::vector<usbsim::EndpointInfo> after = presentation.host.endpoints();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].address, before[i].address);
            EXPECT_EQ(after[i].handle, before[i].handle);
        }
        const usbsim::ControlResult next = presentation.host.control(kGetDeviceDescriptor);
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.data, std::vector<std::uint8_t>(device.descriptors.begin(), device.descriptors.begin() + 18));
        EXPECT_TRUE(log.containsPart("that no request awaits, dropped"));
    }
}

// A host that gives its control transfer up while the server is slow to answer leaves the
// answer waiting at endpoint 0 for a request that never comes; that wait holds no thread that
// the rest needs: STOP USING and the driver's stop end the presentation within a second, the
// server going away within a second of the client noticing, and another device is used at
// once after it.
TEST(GadgetEndToEnd, AControlTransferThatTheHostGaveUpHoldsNothingElse)
{
    constexpr std::uint32_t kOtherAddress = 8;
    constexpr auto kWithinASecond = std::chrono::milliseconds(1000);
    constexpr auto kPingTimeout = std::chrono::milliseconds(3000);
    for (End end : {End::StopUsing, End::ServerGone, End::DriverStop}) {
        SCOPED_TRACE(static_cast<int>(end));
        fakeserver::Device other = makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High);
        other.address = kOtherAddress;
        other.idProduct = 0x0105;
        other.descriptors = fakeserver::builtInDescriptors(fakeserver::DescriptorKind::VendorBulk, other);
        Presentation presentation(makeDevice(fakeserver::DescriptorKind::VendorBulk, fakeserver::Speed::High),
                                  {5, 0, 0}, "dummy_udc", {other});
        presentation.useAndEnumerate();
        fakeserver::TransferHandler& server = *presentation.transfers;
        const std::size_t asked = server.activity(kAddress).controlRequests.size();
        server.setAnsweringControl(false);
        EXPECT_EQ(presentation.host.control(kGetDeviceDescriptor, {}, std::chrono::milliseconds(200)).status,
                  -ETIMEDOUT);
        ASSERT_TRUE(server.waitForActivity(
            kAddress, [&](const fakeserver::DeviceActivity& a) { return a.controlRequests.size() == asked + 1; },
            kWait));
        server.setAnsweringControl(true);
        // The answer reaches endpoint 0, which waits for the host with it.
        std::this_thread::sleep_for(kShort);

        const auto start = std::chrono::steady_clock::now();
        presentation.end(end);
        // The client learns that the server has gone at its ping time-out (3 s here).
        const auto limit = end == End::ServerGone ? kPingTimeout + kWithinASecond : kWithinASecond;
        EXPECT_TRUE(pumpUntil([&] { return !presentation.host.gadgetOpen(); }, limit));
        EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
        if (end == End::StopUsing) {
            EXPECT_TRUE(presentation.model->waitUntilFree(kAddress, kWait));
            EXPECT_TRUE(pumpUntil([&] { return presentation.gadget->devicesInUse() == 0; }));
            ASSERT_TRUE(presentation.use(kOtherAddress));
            std::string error;
            const std::optional<usbsim::EnumeratedDevice> seen = presentation.host.enumerate(&error);
            ASSERT_TRUE(seen) << error;
            EXPECT_EQ(seen->idProduct(), 0x0105);
        }
    }
}
