// The simulated host enumerates a gadget as Linux does: the order and sizes of its requests
// at each speed, its retries, where it gives up, and how it decodes the strings.
#include "qngadget/sim/SimulatedUsbHostFixture.h"

#include <string>
#include <vector>

#include "qngadget/sim/HostEnumeration.h"

using namespace simhosttest;

namespace {

// Default speed is high, so enumeration reads no BOS descriptor, decodes the three strings to
// UTF-8, selects configuration 1 and takes the configuration's power draw.
TEST_F(SimulatedUsbHostTest, EnumerationLearnsTheDeviceAndConfiguresIt)
{
    const Descriptors descriptors = testDevice();
    TestGadget gadget(host, descriptors);
    std::string error;
    // enumerate returns an empty result on failure and fills error, which the assertion prints.
    const auto device = host.enumerate(&error);
    ASSERT_TRUE(device) << error;

    EXPECT_EQ(device->speed, RAW_SPEED_HIGH);
    EXPECT_EQ(device->deviceDescriptor, descriptors.device);
    EXPECT_EQ(device->configurations, std::vector<Bytes>{descriptors.configuration});
    EXPECT_TRUE(device->bos.empty()) << "USB 2.0 has no BOS descriptor";
    EXPECT_EQ(device->idVendor(), kVendor);
    EXPECT_EQ(device->idProduct(), kProduct);
    EXPECT_EQ(device->languageId, kEnglish);
    EXPECT_EQ(device->manufacturer, kManufacturerUtf8);
    EXPECT_EQ(device->product, kProductUtf8);
    EXPECT_EQ(device->serial, "SER-1");
    EXPECT_EQ(device->configuration, 1);
    EXPECT_TRUE(host.configured());
    EXPECT_EQ(host.vbusDraw(), kMaxPower);
    // Interface 1's alternate setting 0 has no endpoints.
    EXPECT_EQ(host.endpoints(), (std::vector<EndpointInfo>{{kBulkIn, TransferType::bulk, 512, 0, false},
                                                           {kBulkOut, TransferType::bulk, 512, 1, false},
                                                           {kInterruptIn, TransferType::interrupt, 8, 2, false}}));
}

// One row per speed: the test device built from its version and packet sizes, whether the host
// resets it, and the requests and bus events that set this speed apart.
struct EnumerationCase {
    const char* name;
    std::uint8_t speed;
    std::uint16_t usbVersion;
    std::uint8_t controlPacketSize;
    std::uint16_t bulkPacketSize;
    // Passed to enumerate as its option; the rows with resets add a reset event both before the
    // first control request and, below super speed, after it.
    bool resets;
    std::vector<std::uint32_t> busEvents; // the events before the first control request ...
    std::vector<std::uint32_t> eventsAfterFirstRequest; // ... and after it, before the rest
    std::vector<SetupPacket> firstRequests;              // up to the configuration's
};

// The fixture supplies the host; the parameter supplies the row.
class EnumerationSequenceTest : public SimulatedUsbHostTest, public testing::WithParamInterface<EnumerationCase> {};

TEST_P(EnumerationSequenceTest, RequestsComeInLinuxsOrder)
{
    const auto& row = GetParam();
    const Descriptors descriptors = testDevice(row.usbVersion, row.controlPacketSize, row.bulkPacketSize);
    TestGadget gadget(host, descriptors, row.speed);
    std::string error;
    ASSERT_TRUE(host.enumerate(&error, {row.resets})) << error;

    // The second configuration read asks for the descriptor's full length, which the 9-byte header
    // read before it reports.
    const auto total = static_cast<std::uint16_t>(descriptors.configuration.size());
    std::vector<SetupPacket> expected = row.firstRequests;
    // Every speed ends alike: the configuration header, the whole configuration, the language list
    // (string 0), then strings 2, 1 and 3 in English, each asked with 255 bytes, then
    // SET_CONFIGURATION.
    for (const auto& request : std::vector<SetupPacket>{getDescriptor(kConfigurationDescriptor, 0, 9),
                                                        getDescriptor(kConfigurationDescriptor, 0, total),
                                                        getDescriptor(kStringDescriptor, 0, 255),
                                                        getDescriptor(kStringDescriptor, 2, 255, kEnglish),
                                                        getDescriptor(kStringDescriptor, 1, 255, kEnglish),
                                                        getDescriptor(kStringDescriptor, 3, 255, kEnglish),
                                                        kSetConfigurationOne})
        expected.push_back(request);
    // The gadget's log and the host's log must both match, so every request the host records
    // reached the gadget; SET_ADDRESS, answered by the controller, is in neither list.
    EXPECT_EQ(gadget.requests(), expected);
    EXPECT_EQ(host.controlRequests(), expected);

    // One control event is expected per request; the first request's event goes between busEvents
    // and eventsAfterFirstRequest. For FullSpeed that gives 9 requests and CONNECT, RESET,
    // CONTROL, RESET followed by 8 more CONTROL events.
    std::vector<std::uint32_t> events = row.busEvents;
    events.push_back(RAW_EVENT_CONTROL);
    events.insert(events.end(), row.eventsAfterFirstRequest.begin(), row.eventsAfterFirstRequest.end());
    // One less than the request count, because the first request's control event is already in the
    // list.
    events.resize(events.size() + expected.size() - 1, RAW_EVENT_CONTROL);
    EXPECT_EQ(gadget.events(), events);
}

// The lambda names each instance after its row, so a failure shows which speed broke.
INSTANTIATE_TEST_SUITE_P(
    Speeds, EnumerationSequenceTest,
    testing::Values(
        // Below super speed the first read asks for 64 bytes between two resets; SET_ADDRESS
        // stays with the controller.
        EnumerationCase{"FullSpeed",
                        RAW_SPEED_FULL,
                        0x0110,
                        8,
                        64,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {RAW_EVENT_RESET},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18)}},
        EnumerationCase{"HighSpeedWithoutResets",
                        RAW_SPEED_HIGH,
                        0x0200,
                        64,
                        512,
                        false,
                        {RAW_EVENT_CONNECT},
                        {},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18)}},
        // USB 2.01 and up has a BOS descriptor.
        EnumerationCase{"HighSpeedUsb21",
                        RAW_SPEED_HIGH,
                        0x0210,
                        64,
                        512,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {RAW_EVENT_RESET},
                        {getDescriptor(kDeviceDescriptor, 0, 64), getDescriptor(kDeviceDescriptor, 0, 18),
                         getDescriptor(kBosDescriptor, 0, 5), getDescriptor(kBosDescriptor, 0, 12)}},
        // At super speed the device is addressed first and read 8 bytes at a time.
        EnumerationCase{"SuperSpeed",
                        RAW_SPEED_SUPER,
                        0x0320,
                        9,
                        1024,
                        true,
                        {RAW_EVENT_CONNECT, RAW_EVENT_RESET},
                        {},
                        {getDescriptor(kDeviceDescriptor, 0, 8), getDescriptor(kDeviceDescriptor, 0, 18),
                         getDescriptor(kBosDescriptor, 0, 5), getDescriptor(kBosDescriptor, 0, 12)}}),
    [](const testing::TestParamInfo<EnumerationCase>& info) { return info.param.name; });

// A string that always stalls costs only that string: enumeration succeeds with the serial left
// empty.
TEST_F(SimulatedUsbHostTest, AStalledStringIsLeftOutAfterLinuxsRetries)
{
    Descriptors descriptors = testDevice();
    // The stalled key is the request's wValue: descriptor type in the high byte, index 3 in the
    // low byte.
    descriptors.stalled = {kStringDescriptor << 8 | 3};
    TestGadget gadget(host, descriptors);
    std::string error;
    const auto device = host.enumerate(&error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->serial, "");
    EXPECT_EQ(device->product, kProductUtf8);
    EXPECT_EQ(device->configuration, 1);

    std::vector<std::uint16_t> serialReads;
    for (const auto& request : gadget.requests()) {
        // Only requests for string 3 are kept; their lengths show the retries.
        if (request.value == (kStringDescriptor << 8 | 3))
            serialReads.push_back(request.length);
    }
    // Three tries of the whole string, then three of its length.
    EXPECT_EQ(serialReads, (std::vector<std::uint16_t>{255, 255, 255, 2, 2, 2}));
}

// Each row's gadget goes out of scope at the end of its loop turn, so the last enumerate finds no
// gadget at all and reports "no device".
TEST_F(SimulatedUsbHostTest, EnumerationFailsWhereLinuxGivesUp)
{
    Descriptors stalledDevice = testDevice();
    stalledDevice.stalled = {kDeviceDescriptor << 8};
    const std::vector<std::pair<Descriptors, std::string>> rows{
        {testDevice(0x0200, 7), "device descriptor read/64, error -71"},
        {testDevice(0x0200, 9), "Invalid ep0 maxpacket: 9"},
        {stalledDevice, "device descriptor read/64, error -32"}};
    for (const auto& [descriptors, reason] : rows) {
        TestGadget gadget(host, descriptors);
        std::string error;
        EXPECT_FALSE(host.enumerate(&error));
        EXPECT_EQ(error, reason);
    }
    std::string error;
    EXPECT_FALSE(host.enumerate(&error));
    EXPECT_EQ(error, "no device");
}

TEST(Utf16Decoding, FollowsLinux)
{
    // Each UTF-16 unit is laid out low byte first, as a string descriptor carries it.
    const auto decode = [](std::initializer_list<std::uint16_t> units) {
        Bytes bytes;
        for (const auto unit : units) {
            bytes.push_back(low(unit));
            bytes.push_back(high(unit));
        }
        return utf8FromUtf16(bytes.data(), bytes.size());
    };
    EXPECT_EQ(decode({'a', 0xe9, 0x20ac}), "a\xc3\xa9\xe2\x82\xac");
    // A surrogate pair becomes one four-byte sequence, while a surrogate without its partner
    // becomes the replacement character U+FFFD.
    EXPECT_EQ(decode({0xd83d, 0xde00}), "\xf0\x9f\x98\x80");
    EXPECT_EQ(decode({0xd83d, 'x', 0xde00}), "\xef\xbf\xbdx\xef\xbf\xbd") << "lone surrogates";
    EXPECT_EQ(decode({'a', 0, 'b'}), "a") << "a NUL ends the text";
}

} // namespace
