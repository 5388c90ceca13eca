/*
 * Checks the byte layout of the built-in descriptor blocks and the summary read back from a block.
 * split() cuts a block at each bLength, so the tests can inspect each descriptor in order. Those
 * are the device, configuration, interface, HID, endpoint and SuperSpeed companion descriptors.
 * Parameterised tables give the expected versions, classes and endpoints for each kind and speed,
 * for single-setting kinds and for kinds with alternate settings. Other tests cover the kinds
 * refused at low speed, the missing serial string, and how summarizeDescriptors walks hand-made
 * blocks.
 */
#include "TestClient.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/DescriptorSummary.h"

#include <gtest/gtest.h>

#include <stdexcept>

using fakeserver::DescriptorKind;
using fakeserver::Speed;
using testclient::Bytes;

namespace {

// Reads a little-endian 16-bit field. at() makes a read past the end throw rather than go beyond
// the vector.
std::uint16_t le16(const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

// Cuts a descriptor block at each bLength; fails the test when a length does not fit.
std::vector<Bytes> split(const Bytes& block)
{
    std::vector<Bytes> descriptors;
    std::size_t offset = 0;
    while (offset < block.size()) {
        const std::size_t length = block[offset];
        // A length below 2 cannot hold its own header, and a length of 0 would never advance
        // offset, so the walk stops there.
        if (length < 2 || offset + length > block.size()) {
            ADD_FAILURE() << "descriptor at " << offset << " has length " << length;
            break;
        }
        descriptors.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(offset),
                                 block.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    return descriptors;
}

// The fields of one endpoint descriptor: address, bmAttributes (2 bulk, 3 interrupt, 1 isochronous
// in these tables), packet size and interval.
struct Endpoint {
    std::uint8_t address;
    std::uint8_t attributes;
    std::uint16_t packetSize;
    std::uint8_t interval;
};

// One built-in kind at one speed, with its expected bcdUSB, control packet size, device class,
// interface class triple and endpoints.
struct BuiltInCase {
    const char* name;
    DescriptorKind kind;
    Speed speed;
    std::uint16_t usbVersion;
    std::uint8_t controlPacketSize;
    std::uint8_t deviceClass;
    std::array<std::uint8_t, 3> interfaceClass;
    std::vector<Endpoint> endpoints;
};

void PrintTo(const BuiltInCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerBuiltInDescriptors : public testing::TestWithParam<BuiltInCase> {};

// A device with ids and a serial but no vendor or product string.
fakeserver::Device deviceAt(Speed speed)
{
    fakeserver::Device device;
    device.idVendor = 0x1234;
    device.idProduct = 0xabcd;
    device.serial = "S1";
    device.speed = speed;
    return device;
}

TEST_P(FakeServerBuiltInDescriptors, FollowTheStandardLayout)
{
    const BuiltInCase& c = GetParam();
    const Bytes block = fakeserver::builtInDescriptors(c.kind, deviceAt(c.speed));
    const auto descriptors = split(block);
    const bool hid = c.kind == DescriptorKind::HidInterrupt;
    const bool super = c.speed == Speed::Super;
    // At super speed each endpoint is followed by its companion descriptor. The count is the
    // device, configuration and interface descriptors, an HID descriptor for the HID kind, and one
    // or two descriptors per endpoint.
    const std::size_t perEndpoint = super ? 2 : 1;
    ASSERT_EQ(descriptors.size(), 3 + (hid ? 1 : 0) + perEndpoint * c.endpoints.size());

    const Bytes& device = descriptors[0];
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[1], 1);
    EXPECT_EQ(le16(device, 2), c.usbVersion);
    EXPECT_EQ(device[4], c.deviceClass);
    EXPECT_EQ(device[7], c.controlPacketSize);
    EXPECT_EQ(le16(device, 8), 0x1234);
    EXPECT_EQ(le16(device, 10), 0xabcd);
    // The last four bytes are the manufacturer, product and serial string indices 1, 2 and 3, then
    // the single configuration.
    EXPECT_EQ(Bytes(device.begin() + 14, device.end()), (Bytes{1, 2, 3, 1}));

    const Bytes& configuration = descriptors[1];
    ASSERT_EQ(configuration.size(), 9u);
    EXPECT_EQ(configuration[1], 2);
    // wTotalLength counts the whole block after the 18-byte device descriptor.
    EXPECT_EQ(le16(configuration, 2), block.size() - 18);
    EXPECT_EQ(configuration[4], 1);  // interfaces
    EXPECT_EQ(configuration[5], 1);  // bConfigurationValue
    // Bit 7 of bmAttributes must be set in a configuration descriptor.
    EXPECT_TRUE(configuration[7] & 0x80);

    const Bytes& interface = descriptors[2];
    ASSERT_EQ(interface.size(), 9u);
    EXPECT_EQ(interface[1], 4);
    EXPECT_EQ(interface[4], c.endpoints.size());
    EXPECT_EQ((std::array<std::uint8_t, 3>{interface[5], interface[6], interface[7]}), c.interfaceClass);

    std::size_t next = 3;
    if (hid) {
        const Bytes& hidDescriptor = descriptors[next++];
        ASSERT_EQ(hidDescriptor.size(), 9u);
        // The HID descriptor names one class descriptor, of type 0x22 for the report descriptor,
        // with a nonzero length.
        EXPECT_EQ(hidDescriptor[1], 0x21);
        EXPECT_EQ(hidDescriptor[5], 1);
        EXPECT_EQ(hidDescriptor[6], 0x22);
        EXPECT_GT(le16(hidDescriptor, 7), 0);
    }
    for (const Endpoint& expected : c.endpoints) {
        const Bytes& endpoint = descriptors[next++];
        ASSERT_EQ(endpoint.size(), 7u);
        EXPECT_EQ(endpoint[1], 5);
        EXPECT_EQ(endpoint[2], expected.address);
        EXPECT_EQ(endpoint[3], expected.attributes);
        EXPECT_EQ(le16(endpoint, 4), expected.packetSize);
        EXPECT_EQ(endpoint[6], expected.interval);
        if (super) {
            const Bytes& companion = descriptors[next++];
            ASSERT_EQ(companion.size(), 6u);
            EXPECT_EQ(companion[1], 0x30);
            // The companion's bytes per interval equal the packet size for an interrupt endpoint,
            // and are 0 for bulk.
            EXPECT_EQ(le16(companion, 4), expected.attributes == 3 ? expected.packetSize : 0);
        }
    }
}

// An IN endpoint 0x81 and an OUT endpoint 0x02, both bulk with interval 0.
std::vector<Endpoint> bulkPair(std::uint16_t packetSize)
{
    return {{0x81, 2, packetSize, 0}, {0x02, 2, packetSize, 0}};
}

// Super speed reports bcdUSB 0x0300 and a control packet size of 9, which USB 3 reads as 2^9 = 512
// bytes. The HID interval is 10 at low and full speed, and 7 at high and super speed. There it
// counts as 2^(7-1) = 64 microframes, or 8 ms.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FakeServerBuiltInDescriptors,
    testing::Values(
        BuiltInCase{"VendorBulkFull", DescriptorKind::VendorBulk, Speed::Full, 0x0200, 64, 0xff, {0xff, 0, 0},
                    bulkPair(64)},
        BuiltInCase{"VendorBulkHigh", DescriptorKind::VendorBulk, Speed::High, 0x0200, 64, 0xff, {0xff, 0, 0},
                    bulkPair(512)},
        BuiltInCase{"VendorBulkSuper", DescriptorKind::VendorBulk, Speed::Super, 0x0300, 9, 0xff, {0xff, 0, 0},
                    bulkPair(1024)},
        BuiltInCase{"HidLow", DescriptorKind::HidInterrupt, Speed::Low, 0x0200, 8, 0, {3, 0, 0}, {{0x81, 3, 8, 10}}},
        BuiltInCase{"HidFull", DescriptorKind::HidInterrupt, Speed::Full, 0x0200, 64, 0, {3, 0, 0}, {{0x81, 3, 8, 10}}},
        BuiltInCase{"HidHigh", DescriptorKind::HidInterrupt, Speed::High, 0x0200, 64, 0, {3, 0, 0}, {{0x81, 3, 8, 7}}},
        BuiltInCase{"HidSuper", DescriptorKind::HidInterrupt, Speed::Super, 0x0300, 9, 0, {3, 0, 0}, {{0x81, 3, 8, 7}}},
        BuiltInCase{"MassStorageFull", DescriptorKind::MassStorage, Speed::Full, 0x0200, 64, 0, {8, 6, 0x50},
                    bulkPair(64)},
        BuiltInCase{"MassStorageHigh", DescriptorKind::MassStorage, Speed::High, 0x0200, 64, 0, {8, 6, 0x50},
                    bulkPair(512)},
        BuiltInCase{"MassStorageSuper", DescriptorKind::MassStorage, Speed::Super, 0x0300, 9, 0, {8, 6, 0x50},
                    bulkPair(1024)}),
    [](const auto& info) { return std::string(info.param.name); });

// A kind whose interface 0 has several alternate settings; behaviour and isoInterval default to
// Echo and 4.
struct AlternateCase {
    const char* name;
    DescriptorKind kind;
    Speed speed;
    // Each alternate setting of interface 0 with its endpoints.
    std::vector<std::vector<Endpoint>> alternates;
    fakeserver::DataBehaviour behaviour = fakeserver::DataBehaviour::Echo;
    std::uint8_t isoInterval = 4;
};

void PrintTo(const AlternateCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerAlternateDescriptors : public testing::TestWithParam<AlternateCase> {};

TEST_P(FakeServerAlternateDescriptors, ListEverySettingOfInterfaceZero)
{
    const AlternateCase& c = GetParam();
    fakeserver::Device device = deviceAt(c.speed);
    device.behaviour = c.behaviour;
    device.isoInterval = c.isoInterval;
    const Bytes block = fakeserver::builtInDescriptors(c.kind, device);
    const auto descriptors = split(block);
    ASSERT_GE(descriptors.size(), 2u);
    // Every kind in this table is vendor-specific, class 0xff, at device level.
    EXPECT_EQ(descriptors[0][4], 0xff);
    EXPECT_EQ(le16(descriptors[1], 2), block.size() - 18);
    EXPECT_EQ(descriptors[1][4], 1);  // one interface, however many settings

    const bool super = c.speed == Speed::Super;
    std::size_t next = 2;
    for (std::size_t setting = 0; setting < c.alternates.size(); ++setting) {
        ASSERT_LT(next, descriptors.size());
        const Bytes& interface = descriptors[next++];
        ASSERT_EQ(interface[1], 4);
        EXPECT_EQ(interface[2], 0);
        EXPECT_EQ(interface[3], setting);
        EXPECT_EQ(interface[4], c.alternates[setting].size());
        EXPECT_EQ(interface[5], 0xff);
        for (const Endpoint& expected : c.alternates[setting]) {
            ASSERT_LT(next, descriptors.size());
            const Bytes& endpoint = descriptors[next++];
            ASSERT_EQ(endpoint[1], 5);
            EXPECT_EQ(endpoint[2], expected.address);
            EXPECT_EQ(endpoint[3], expected.attributes);
            EXPECT_EQ(le16(endpoint, 4), expected.packetSize);
            EXPECT_EQ(endpoint[6], expected.interval);
            if (super) {
                const Bytes& companion = descriptors[next++];
                EXPECT_EQ(companion[1], 0x30);
                // Here the companion's bytes per interval are 0 for bulk, and the packet size for
                // interrupt and isochronous endpoints.
                EXPECT_EQ(le16(companion, 4), expected.attributes == 2 ? 0 : expected.packetSize);
            }
        }
    }
    // No descriptor may be left over after the last expected setting.
    EXPECT_EQ(next, descriptors.size());
}

// IsoStream's alternate 0 has no endpoints. Source/sink keeps the bulk pair in alternate 1 and
// adds isochronous endpoints. Their size is 1023 at full speed, and their interval follows
// isoInterval, 7 in the Every8ms case.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FakeServerAlternateDescriptors,
    testing::Values(
        AlternateCase{"VendorBulkAltFull", DescriptorKind::VendorBulkAlternate, Speed::Full,
                      {bulkPair(64), {{0x83, 3, 64, 1}, {0x04, 2, 64, 0}}}},
        AlternateCase{"VendorBulkAltHigh", DescriptorKind::VendorBulkAlternate, Speed::High,
                      {bulkPair(512), {{0x83, 3, 64, 4}, {0x04, 2, 512, 0}}}},
        AlternateCase{"VendorBulkAltSuper", DescriptorKind::VendorBulkAlternate, Speed::Super,
                      {bulkPair(1024), {{0x83, 3, 64, 4}, {0x04, 2, 1024, 0}}}},
        AlternateCase{"IsoStreamFull", DescriptorKind::IsoStream, Speed::Full,
                      {{}, {{0x83, 1, 192, 1}, {0x03, 1, 192, 1}}}},
        AlternateCase{"IsoStreamHigh", DescriptorKind::IsoStream, Speed::High,
                      {{}, {{0x83, 1, 1024, 1}, {0x03, 1, 1024, 1}}}},
        AlternateCase{"IsoStreamSuper", DescriptorKind::IsoStream, Speed::Super,
                      {{}, {{0x83, 1, 1024, 1}, {0x03, 1, 1024, 1}}}},
        AlternateCase{"SourceSinkFull", DescriptorKind::VendorBulk, Speed::Full,
                      {bulkPair(64), {{0x81, 2, 64, 0}, {0x02, 2, 64, 0}, {0x83, 1, 1023, 4}, {0x04, 1, 1023, 4}}},
                      fakeserver::DataBehaviour::SourceSink},
        AlternateCase{"SourceSinkHigh", DescriptorKind::VendorBulk, Speed::High,
                      {bulkPair(512), {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 1, 1024, 4}, {0x04, 1, 1024, 4}}},
                      fakeserver::DataBehaviour::SourceSink},
        AlternateCase{"SourceSinkHighEvery8ms", DescriptorKind::VendorBulk, Speed::High,
                      {bulkPair(512), {{0x81, 2, 512, 0}, {0x02, 2, 512, 0}, {0x83, 1, 1024, 7}, {0x04, 1, 1024, 7}}},
                      fakeserver::DataBehaviour::SourceSink, 7},
        AlternateCase{"SourceSinkSuper", DescriptorKind::VendorBulk, Speed::Super,
                      {bulkPair(1024), {{0x81, 2, 1024, 0}, {0x02, 2, 1024, 0}, {0x83, 1, 1024, 4}, {0x04, 1, 1024, 4}}},
                      fakeserver::DataBehaviour::SourceSink}),
    [](const auto& info) { return std::string(info.param.name); });

// Bulk and isochronous endpoints have no low-speed form, so these kinds throw at Speed::Low.
TEST(FakeServerBuiltInDescriptorsLimits, BulkAndIsochronousAtLowSpeedAreRefused)
{
    for (const auto kind : {DescriptorKind::VendorBulk, DescriptorKind::MassStorage,
                            DescriptorKind::VendorBulkAlternate, DescriptorKind::IsoStream})
        EXPECT_THROW(fakeserver::builtInDescriptors(kind, deviceAt(Speed::Low)), std::invalid_argument);
}

// Byte 16 of the device descriptor is the serial string index, and an empty serial leaves it at 0.
TEST(FakeServerBuiltInDescriptorsLimits, NoSerialStringWithoutASerial)
{
    fakeserver::Device device = deviceAt(Speed::High);
    device.serial.clear();
    EXPECT_EQ(fakeserver::builtInDescriptors(DescriptorKind::VendorBulk, device)[16], 0);
}

// A block and the five summary values expected from it. These are the configuration count, the
// first configuration's interface count, and the first interface's class, subclass and protocol.
struct SummaryCase {
    const char* name;
    Bytes descriptors;
    std::array<std::uint8_t, 5> summary;
};

void PrintTo(const SummaryCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerDescriptorSummary : public testing::TestWithParam<SummaryCase> {};

// The summary fields are packed into an array, so one comparison covers them all.
TEST_P(FakeServerDescriptorSummary, ReadsTheFirstConfigurationAndInterface)
{
    const auto s = fakeserver::summarizeDescriptors(GetParam().descriptors);
    EXPECT_EQ((std::array<std::uint8_t, 5>{s.numConfigurations, s.numInterfacesInFirstConfiguration,
                                           s.firstInterfaceClass, s.firstInterfaceSubClass, s.firstInterfaceProtocol}),
              GetParam().summary);
}

// Joins descriptors into one block in the order given.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes bytes;
    for (const Bytes& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// An 18-byte device descriptor whose last byte announces two configurations.
const Bytes kTwoConfigurationsDevice{18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0xcd, 0xab, 0, 1, 0, 0, 0, 2};
// A configuration header whose only varying field is the interface count; wTotalLength stays 0 in
// these blocks.
Bytes configuration(std::uint8_t interfaces)
{
    return {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
}
// An interface descriptor with its number, class, subclass and protocol; its alternate setting and
// endpoint count stay 0.
Bytes interface(std::uint8_t number, std::uint8_t code, std::uint8_t subClass, std::uint8_t protocol)
{
    return {9, 4, number, 0, 0, code, subClass, protocol, 0};
}

// The configuration count comes from the device descriptor, even when fewer configurations follow.
// Only the first interface after the first configuration is summarised, and an interface before
// any configuration is skipped. A 6-byte tail that claims 9 bytes is never read. A zero length
// stops the walk before the configuration, so the interface count stays 0, and an empty block
// gives all zeros.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FakeServerDescriptorSummary,
    testing::Values(
        SummaryCase{"BuiltInMassStorage",
                    fakeserver::builtInDescriptors(DescriptorKind::MassStorage, deviceAt(Speed::High)),
                    {1, 1, 8, 6, 0x50}},
        SummaryCase{"BuiltInHub", fakeserver::builtInDescriptors(DescriptorKind::Hub, deviceAt(Speed::High)),
                    {1, 1, 9, 0, 0}},
        SummaryCase{"SecondConfigurationAndInterfaceIgnored",
                    concat({kTwoConfigurationsDevice, configuration(2), interface(0, 3, 1, 1), interface(1, 8, 6, 0x50),
                            configuration(1), interface(0, 0xff, 0, 0)}),
                    {2, 2, 3, 1, 1}},
        SummaryCase{"InterfaceBeforeAnyConfigurationIgnored",
                    concat({kTwoConfigurationsDevice, interface(0, 9, 0, 0), configuration(1), interface(0, 3, 0, 0)}),
                    {2, 1, 3, 0, 0}},
        SummaryCase{"WalkStopsAtADescriptorPastTheEnd",
                    concat({kTwoConfigurationsDevice, configuration(1), Bytes{9, 4, 0, 0, 0, 8}}),
                    {2, 1, 0, 0, 0}},
        SummaryCase{"WalkStopsAtALengthOfZero",
                    concat({kTwoConfigurationsDevice, Bytes{0, 2}, configuration(1), interface(0, 3, 0, 0)}),
                    {2, 0, 0, 0, 0}},
        SummaryCase{"Empty", {}, {0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
