/*
 * Checks the answers a fake device gives to standard control requests. Each test builds a Device
 * with built-in descriptors, wraps it in ControlRequests and calls answer() with setup packets. An
 * answer carries a status, which is the byte count on success, along with the data, or else it is
 * the stall answer. ControlRequests also keeps state between calls. The chosen configuration and
 * alternate setting decide which endpoints activeEndpoint() reports. A halt set by halt() lasts
 * until a request or clearHalts() ends it.
 */
#include "TransferRequests.h"

#include "fakeserver/BuiltInDescriptors.h"
#include "fakeserver/ControlRequests.h"

#include <gtest/gtest.h>

using fakeserver::ControlAnswer;
using fakeserver::ControlRequests;
using fakeserver::DescriptorKind;
using fakeserver::SetupPacket;
using fakeserver::Speed;
using transfertest::Bytes;

namespace {

// Gives the device non-ASCII strings, so string requests must convert UTF-8 to UTF-16, including a
// character that needs a surrogate pair.
fakeserver::Device device(DescriptorKind kind, Speed speed = Speed::High)
{
    fakeserver::Device device;
    device.idVendor = 0x1234;
    device.idProduct = 0xabcd;
    device.vendor = "\xc3\x84"  // Ä
                    "cme";
    device.product = "Pen \xf0\x9f\x99\x82";  // a smiley beyond the 16-bit range
    device.serial = "S1";
    device.speed = speed;
    device.descriptors = fakeserver::builtInDescriptors(kind, device);
    return device;
}

// Builds a successful answer whose status is the number of data bytes.
ControlAnswer data(const Bytes& bytes)
{
    return {static_cast<std::int32_t>(bytes.size()), bytes};
}

const ControlAnswer kStall = fakeserver::stallAnswer();
// The default answer, expected for requests that succeed with no data stage.
const ControlAnswer kDone{};

// Copies length bytes starting at offset; the caller keeps offset plus length within bytes.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

struct RequestCase {
    const char* name;
    SetupPacket setup;
    ControlAnswer answer;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerControlRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(FakeServerControlRequest, IsAnsweredFromTheDescriptors)
{
    ControlRequests control(device(DescriptorKind::VendorBulk));
    const ControlAnswer answer = control.answer(GetParam().setup);
    EXPECT_EQ(answer.status, GetParam().answer.status);
    EXPECT_EQ(answer.data, GetParam().answer.data);
}

// The block starts with the 18-byte device descriptor. Everything after it is the configuration
// set that a configuration request returns.
const Bytes kDescriptors = device(DescriptorKind::VendorBulk).descriptors;
const Bytes kConfiguration = slice(kDescriptors, 18, kDescriptors.size() - 18);
// The same for full speed: bulk packets of 64 bytes.
const Bytes kOtherSpeed = {9, 7, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                           7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0};

// Each answer is cut to the requested length: 8 bytes of the device descriptor, or 2 bytes of the
// serial string. That string's header still says 6, which is 2 plus two UTF-16 units of two bytes
// each. Strings are UTF-16LE, so Ä becomes C4 00 and the smiley becomes the pair 3D D8 42 DE,
// giving 2 + 6 × 2 = 14 bytes. Unknown indices, SET_ADDRESS, SET_FEATURE, clearing anything but an
// endpoint halt, and class or vendor requests all stall.
INSTANTIATE_TEST_SUITE_P(
    Requests, FakeServerControlRequest,
    testing::Values(
        RequestCase{"DeviceDescriptor", {0x80, 6, 0x0100, 0, 64}, data(slice(kDescriptors, 0, 18))},
        RequestCase{"DeviceDescriptorCut", {0x80, 6, 0x0100, 0, 8}, data(slice(kDescriptors, 0, 8))},
        RequestCase{"Configuration", {0x80, 6, 0x0200, 0, 0xffff}, data(kConfiguration)},
        RequestCase{"ConfigurationHeaderOnly", {0x80, 6, 0x0200, 0, 9}, data(slice(kConfiguration, 0, 9))},
        RequestCase{"SecondConfigurationMissing", {0x80, 6, 0x0201, 0, 255}, kStall},
        RequestCase{"Languages", {0x80, 6, 0x0300, 0, 255}, data({4, 3, 0x09, 0x04})},
        RequestCase{"Manufacturer", {0x80, 6, 0x0301, 0x0409, 255}, data({10, 3, 0xc4, 0, 'c', 0, 'm', 0, 'e', 0})},
        RequestCase{"ProductWithASurrogatePair",
                    {0x80, 6, 0x0302, 0x0409, 255},
                    data({14, 3, 'P', 0, 'e', 0, 'n', 0, ' ', 0, 0x3d, 0xd8, 0x42, 0xde})},
        RequestCase{"SerialCut", {0x80, 6, 0x0303, 0x0409, 2}, data({6, 3})},
        RequestCase{"UnknownString", {0x80, 6, 0x0304, 0x0409, 255}, kStall},
        RequestCase{"Qualifier", {0x80, 6, 0x0600, 0, 10}, data({10, 6, 0x00, 0x02, 0xff, 0, 0, 64, 1, 0})},
        RequestCase{"OtherSpeedConfiguration", {0x80, 6, 0x0700, 0, 255}, data(kOtherSpeed)},
        RequestCase{"OtherSpeedConfigurationCut", {0x80, 6, 0x0700, 0, 9}, data(slice(kOtherSpeed, 0, 9))},
        RequestCase{"SecondOtherSpeedConfigurationMissing", {0x80, 6, 0x0701, 0, 255}, kStall},
        RequestCase{"UnknownDescriptorType", {0x80, 6, 0x2200, 0, 255}, kStall},
        RequestCase{"DescriptorOfAnInterface", {0x81, 6, 0x2200, 0, 255}, kStall},
        RequestCase{"GetConfiguration", {0x80, 8, 0, 0, 1}, data({1})},
        RequestCase{"GetInterface", {0x81, 10, 0, 0, 1}, data({0})},
        RequestCase{"GetInterfaceOfAnUnknownInterface", {0x81, 10, 0, 1, 1}, kStall},
        RequestCase{"DeviceStatusBusPowered", {0x80, 0, 0, 0, 2}, data({0, 0})},
        RequestCase{"InterfaceStatus", {0x81, 0, 0, 0, 2}, data({0, 0})},
        RequestCase{"EndpointStatus", {0x82, 0, 0, 0x81, 2}, data({0, 0})},
        RequestCase{"EndpointZeroStatus", {0x82, 0, 0, 0x80, 2}, data({0, 0})},
        RequestCase{"StatusOfAnUnknownEndpoint", {0x82, 0, 0, 0x85, 2}, kStall},
        RequestCase{"SetConfiguration", {0x00, 9, 1, 0, 0}, kDone},
        RequestCase{"SetUnknownConfiguration", {0x00, 9, 2, 0, 0}, kStall},
        RequestCase{"SetInterface", {0x01, 11, 0, 0, 0}, kDone},
        RequestCase{"SetUnknownAlternate", {0x01, 11, 1, 0, 0}, kStall},
        RequestCase{"ClearEndpointHalt", {0x02, 1, 0, 0x02, 0}, kDone},
        RequestCase{"ClearHaltOfAnUnknownEndpoint", {0x02, 1, 0, 0x03, 0}, kStall},
        RequestCase{"ClearOtherFeature", {0x02, 1, 1, 0x81, 0}, kStall},
        RequestCase{"ClearRemoteWakeup", {0x00, 1, 1, 0, 0}, kStall},
        RequestCase{"SetFeature", {0x02, 3, 0, 0x81, 0}, kStall},
        RequestCase{"SetAddress", {0x00, 5, 7, 0, 0}, kStall},
        RequestCase{"ClassRequest", {0xa1, 1, 0x0100, 0, 8}, kStall},
        RequestCase{"VendorRequest", {0xc0, 1, 0, 0, 8}, kStall}),
    [](const auto& info) { return std::string(info.param.name); });

// At full and super speed, both the qualifier request and the other-speed configuration request
// stall.
TEST(FakeServerControlRequests, OnlyAHighSpeedDeviceHasAQualifierAndOtherSpeedConfigurations)
{
    for (const Speed speed : {Speed::Full, Speed::Super}) {
        ControlRequests control(device(DescriptorKind::VendorBulk, speed));
        EXPECT_EQ(control.answer({0x80, 6, 0x0600, 0, 10}), kStall);
        EXPECT_EQ(control.answer({0x80, 6, 0x0700, 0, 255}), kStall);
    }
}

// Every endpoint of every setting in full-speed terms; the rest of the set stays.
TEST(FakeServerControlRequests, OtherSpeedEndpointsAreThoseOfFullSpeed)
{
    using Endpoints = std::vector<std::array<std::uint16_t, 3>>;
    struct Case {
        const char* name;
        DescriptorKind kind;
        fakeserver::DataBehaviour behaviour;
        // Each endpoint's address, wMaxPacketSize and bInterval.
        Endpoints endpoints;
    };
    // The source/sink case lists alternate 0 and then alternate 1. Alternate 1's isochronous
    // endpoints take 1023-byte packets with interval 4 in full-speed terms.
    const Case cases[] = {
        {"SourceSink", DescriptorKind::VendorBulk, fakeserver::DataBehaviour::SourceSink,
         {{0x81, 64, 0}, {0x02, 64, 0}, {0x81, 64, 0}, {0x02, 64, 0}, {0x83, 1023, 4}, {0x04, 1023, 4}}},
        {"Hid", DescriptorKind::HidInterrupt, fakeserver::DataBehaviour::Reports, {{0x81, 8, 8}}},
        {"Alternate", DescriptorKind::VendorBulkAlternate, fakeserver::DataBehaviour::Echo,
         {{0x81, 64, 0}, {0x02, 64, 0}, {0x83, 64, 1}, {0x04, 64, 0}}},
        {"Hub", DescriptorKind::Hub, fakeserver::DataBehaviour::Echo, {{0x81, 1, 255}}},
    };
    // The high-speed device is rebuilt after its behaviour is set, because the descriptors depend
    // on it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakeserver::Device high = device(c.kind);
        high.behaviour = c.behaviour;
        high.descriptors = fakeserver::builtInDescriptors(c.kind, high);
        const Bytes set = slice(high.descriptors, 18, high.descriptors.size() - 18);
        // wLength 0xffff asks for the whole other-speed configuration. It must keep the high-speed
        // set's length and change its header type to 7.
        const ControlAnswer answer = ControlRequests(high).answer({0x80, 6, 0x0700, 0, 0xffff});
        ASSERT_EQ(answer.data.size(), set.size());
        EXPECT_EQ(answer.data[1], 7);
        Endpoints endpoints;
        // Walks the high-speed set by bLength. The header and every non-endpoint descriptor must
        // match beyond their first two bytes. An endpoint must keep its first four bytes, and only
        // its packet size and interval are gathered for comparison.
        for (std::size_t offset = 0; offset < set.size(); offset += set[offset]) {
            const std::size_t length = set[offset];
            if (offset == 0 || set[offset + 1] != 5) {
                EXPECT_EQ(slice(answer.data, offset + 2, length - 2), slice(set, offset + 2, length - 2));
                continue;
            }
            EXPECT_EQ(slice(answer.data, offset, 4), slice(set, offset, 4));
            endpoints.push_back({answer.data[offset + 2],
                                 static_cast<std::uint16_t>(answer.data[offset + 4] | answer.data[offset + 5] << 8),
                                 answer.data[offset + 6]});
        }
        EXPECT_EQ(endpoints, c.endpoints);
    }
}

// Lists, in the given order, those of the given endpoints that the current configuration and
// setting make active.
std::vector<std::uint8_t> activeOf(const ControlRequests& control, std::initializer_list<std::uint8_t> endpoints)
{
    std::vector<std::uint8_t> active;
    for (const std::uint8_t endpoint : endpoints) {
        if (control.activeEndpoint(endpoint))
            active.push_back(endpoint);
    }
    return active;
}

// Alternate 0 of VendorBulkAlternate has the bulk pair 0x81 and 0x02. SET_INTERFACE to 1 swaps
// them for 0x83, an interrupt endpoint of 64 bytes, and 0x04, and GET_INTERFACE then reports 1.
TEST(FakeServerControlRequests, SettingsChooseTheActiveEndpoints)
{
    ControlRequests control(device(DescriptorKind::VendorBulkAlternate));
    const auto all = {std::uint8_t{0x81}, std::uint8_t{0x02}, std::uint8_t{0x83}, std::uint8_t{0x04}};
    EXPECT_EQ(activeOf(control, all), (std::vector<std::uint8_t>{0x81, 0x02}));

    EXPECT_EQ(control.answer({0x01, 11, 1, 0, 0}), kDone);
    EXPECT_EQ(activeOf(control, all), (std::vector<std::uint8_t>{0x83, 0x04}));
    const auto interrupt = control.activeEndpoint(0x83);
    ASSERT_TRUE(interrupt);
    EXPECT_EQ(interrupt->type, fakeserver::kInterruptEndpoint);
    EXPECT_EQ(interrupt->maxPacketSize, 64);
    EXPECT_EQ(control.answer({0x81, 10, 0, 0, 1}), data({1}));

    // Setting the configuration again starts over at alternate 0.
    EXPECT_EQ(control.answer({0x00, 9, 1, 0, 0}), kDone);
    EXPECT_EQ(activeOf(control, all), (std::vector<std::uint8_t>{0x81, 0x02}));

    // Configuration 0 leaves the device unconfigured: no endpoint is active, GET_CONFIGURATION
    // reports 0, and interface requests stall.
    EXPECT_EQ(control.answer({0x00, 9, 0, 0, 0}), kDone);
    EXPECT_TRUE(activeOf(control, all).empty());
    EXPECT_EQ(control.answer({0x80, 8, 0, 0, 1}), data({0}));
    EXPECT_EQ(control.answer({0x81, 10, 0, 0, 1}), kStall);
    EXPECT_EQ(control.answer({0x81, 0, 0, 0, 2}), kStall);
    EXPECT_EQ(control.answer({0x01, 11, 1, 0, 0}), kStall);
}

// An IsoStream device has no active endpoint until alternate 1 is chosen. Its isochronous
// endpoints then take 192-byte packets at full speed and 1024 at high speed, with interval 1.
TEST(FakeServerControlRequests, IsoEndpointsExistOnlyInAlternateOne)
{
    struct Case {
        Speed speed;
        std::uint16_t packetSize;
    };
    for (const Case c : {Case{Speed::Full, 192}, Case{Speed::High, 1024}}) {
        ControlRequests control(device(DescriptorKind::IsoStream, c.speed));
        EXPECT_TRUE(activeOf(control, {0x83, 0x03}).empty());
        EXPECT_EQ(control.answer({0x01, 11, 1, 0, 0}), kDone);
        for (const std::uint8_t address : {0x83, 0x03}) {
            const auto endpoint = control.activeEndpoint(address);
            ASSERT_TRUE(endpoint);
            EXPECT_EQ(endpoint->type, fakeserver::kIsochronousEndpoint);
            EXPECT_EQ(endpoint->maxPacketSize, c.packetSize);
            EXPECT_EQ(endpoint->interval, 1);
        }
    }
}

// Each of the three ending requests must clear the halt. While the endpoint is halted, GET_STATUS
// on it reports 1 in its first byte.
TEST(FakeServerControlRequests, AHaltLastsUntilClearedOrTheSettingIsChosenAgain)
{
    ControlRequests control(device(DescriptorKind::VendorBulk));
    const SetupPacket status{0x82, 0, 0, 0x81, 2};
    const std::vector<std::pair<const char*, SetupPacket>> ends = {
        {"clear feature", {0x02, 1, 0, 0x81, 0}},
        {"set interface", {0x01, 11, 0, 0, 0}},
        {"set configuration", {0x00, 9, 1, 0, 0}},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        control.halt(0x81);
        EXPECT_TRUE(control.halted(0x81));
        EXPECT_EQ(control.answer(status), data({1, 0}));
        EXPECT_EQ(control.answer(end), kDone);
        EXPECT_FALSE(control.halted(0x81));
        EXPECT_EQ(control.answer(status), data({0, 0}));
    }
    // clearHalts() drops both halts at once, without any request.
    control.halt(0x81);
    control.halt(0x02);
    control.clearHalts();
    EXPECT_FALSE(control.halted(0x81));
    EXPECT_FALSE(control.halted(0x02));
}

// A string descriptor's length is a single byte, so it stops at 254 bytes. 200 x's would need 402,
// but only 126 UTF-16 units fit after the 2-byte header.
TEST(FakeServerControlRequests, StringsAreCutToWholeCharactersWithinADescriptor)
{
    struct Case {
        std::string text;
        Bytes start;
        std::size_t length;
    };
    // With 125 x's the text already fills 2 + 250 = 252 bytes, and the smiley's pair would add 4
    // more.
    const std::vector<Case> cases = {
        {std::string(200, 'x'), {254, 3, 'x', 0}, 254},
        // The pair that would end at byte 256 is left out whole.
        {std::string(125, 'x') + "\xf0\x9f\x99\x82", {252, 3, 'x', 0}, 252},
        // Bytes that are no UTF-8 become U+FFFD each.
        {"\xff\xc3", {6, 3, 0xfd, 0xff, 0xfd, 0xff}, 6},
        {"\xe2\x82", {6, 3, 0xfd, 0xff, 0xfd, 0xff}, 6},
        // An overlong form of '/' is no character either.
        {"\xc0\xaf", {6, 3, 0xfd, 0xff, 0xfd, 0xff}, 6},
        {"", {2, 3}, 2},
    };
    for (const Case& c : cases) {
        fakeserver::Device named = device(DescriptorKind::VendorBulk);
        named.product = c.text;
        // wLength 0xffff lets the descriptor's own size limit decide the answer's length.
        const ControlAnswer answer = ControlRequests(named).answer({0x80, 6, 0x0302, 0x0409, 0xffff});
        ASSERT_EQ(answer.data.size(), c.length) << c.text;
        EXPECT_EQ(slice(answer.data, 0, c.start.size()), c.start) << c.text;
    }
}

}  // namespace
