/*
 * Checks that each fakeserver message builder produces exactly the bytes spelled out by hand. Each
 * BuilderCase pairs a builder's result with a wire message assembled from little-endian helpers.
 * layout() places the fields at fixed payload offsets and expected() adds the header. The
 * device-state and config-changed cases reuse one fully filled field set and its full payload.
 * They cut both to the same payloadLength, so a shorter message must equal a prefix of the full
 * one, padded with zeros when longer.
 */
#include "TestClient.h"

#include "fakeserver/DeviceMessages.h"

#include <gtest/gtest.h>

#include <utility>

using testclient::Bytes;

namespace {

Bytes text(const std::string& value)
{
    return Bytes(value.begin(), value.end());
}

// Little-endian: le16(0x1234) gives {0x34, 0x12}, each cast keeping only the low byte of the
// shifted value.
Bytes le16(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A zero payload of the length with each piece written at its offset.
Bytes layout(std::size_t length, const std::vector<std::pair<std::size_t, Bytes>>& pieces)
{
    // Each piece must end within length, because std::copy writes through the iterator without
    // growing the vector; where pieces overlap, the later one's bytes stay.
    Bytes payload(length, 0);
    for (const auto& [offset, bytes] : pieces)
        std::copy(bytes.begin(), bytes.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset));
    return payload;
}

// The whole message as it should be on the wire: the header names type, device address and
// payload length, every other header byte 0.
Bytes expected(std::uint8_t type, const Bytes& payload, std::uint32_t address = 0)
{
    // The four address bytes go at header offset 25, written over the header that message() built.
    Bytes message = testclient::message(type, payload);
    const Bytes addressBytes = le32(address);
    std::copy(addressBytes.begin(), addressBytes.end(), message.begin() + 25);
    return message;
}

// Every field gets a distinct non-default value, so a field written at the wrong offset or left
// out shows up as a byte mismatch.
fakeserver::DeviceStateFields everyDeviceStateField()
{
    fakeserver::DeviceStateFields fields;
    fields.idVendor = 0x1234;
    fields.idProduct = 0xabcd;
    fields.vendor = "Vendor";
    fields.product = "Product";
    fields.address = 0x01020304;
    fields.state = fakeserver::kDeviceOfferedAndBound;
    fields.boundConnectionUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    fields.boundConnectionIp = {192, 168, 1, 7};
    fields.nickname = "Nick";
    fields.numConfigurations = 2;
    fields.numInterfacesInFirstConfiguration = 3;
    fields.firstInterfaceClass = 8;
    fields.firstInterfaceSubClass = 6;
    fields.firstInterfaceProtocol = 0x50;
    fields.clientId = "alice (alice)";
    fields.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    fields.deviceSerial = "SER-1";
    fields.boundClientHostName = "alice-pc";
    fields.hideClientInfo = true;
    fields.parentHubPort = 4;
    fields.parentHubAddress = 0x0a0b0c0d;
    fields.parentHubContainerId = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                   0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30};
    fields.parentHubContainerIdPrefix = 0x31;
    fields.containerId = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                          0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50};
    fields.containerIdPrefix = 0x51;
    fields.numPorts = 7;
    fields.boundTime = "2026-07-29 08:47:28";
    return fields;
}

Bytes everyDeviceStatePayload(std::size_t length)
{
    const auto fields = everyDeviceStateField();
    // The gaps between offsets give the field sizes: 64 bytes for vendor, product, nickname,
    // client id and host name, and 128 for the serial. Byte 136 is 3 for kDeviceOfferedAndBound.
    // The 5 bytes at 221 are the configuration and interface counts, then the first interface's
    // class, subclass and protocol. At 498 come hideClientInfo, then parentHubPort.
    Bytes payload = layout(571, {{0, le16(0x1234)},
                                 {2, le16(0xabcd)},
                                 {4, text("Vendor")},
                                 {68, text("Product")},
                                 {132, le32(0x01020304)},
                                 {136, {3}},
                                 {137, Bytes(fields.boundConnectionUuid.begin(), fields.boundConnectionUuid.end())},
                                 {153, {192, 168, 1, 7}},
                                 {157, text("Nick")},
                                 {221, {2, 3, 8, 6, 0x50}},
                                 {226, text("alice (alice)")},
                                 {290, Bytes(fields.boundConnectionIp6.begin(), fields.boundConnectionIp6.end())},
                                 {306, text("SER-1")},
                                 {434, text("alice-pc")},
                                 {498, {1, 4}},
                                 {500, le32(0x0a0b0c0d)},
                                 {504, Bytes(fields.parentHubContainerId.begin(), fields.parentHubContainerId.end())},
                                 {520, {0x31}},
                                 {521, Bytes(fields.containerId.begin(), fields.containerId.end())},
                                 {537, {0x51, 7}},
                                 {539, text("2026-07-29 08:47:28")}});
    // A shorter length truncates: 290 ends right after the client id at 226, and 226 keeps only
    // the part before it.
    payload.resize(length);
    return payload;
}

fakeserver::ConfigChangedFields everyConfigChangedField()
{
    fakeserver::ConfigChangedFields fields;
    fields.name = "Renamed Hub";
    fields.serial = "HUB-77";
    fields.rendezvousAvailable = true;
    fields.rendezvousEnabled = true;
    fields.rendezvousId = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    fields.rendezvousPin = {9, 8, 7, 6};
    fields.rendezvousAuthorized = 1;
    return fields;
}

Bytes everyConfigChangedPayload(std::size_t length)
{
    const auto fields = everyConfigChangedField();
    // Name in 128 bytes, serial in 41 up to 169, then two rendezvous flags, the 16-byte id, the
    // 4-byte pin and the authorized byte, 192 in all; 187 drops pin and authorization.
    Bytes payload = layout(192, {{0, text("Renamed Hub")},
                                 {128, text("HUB-77")},
                                 {169, {1, 1}},
                                 {171, Bytes(fields.rendezvousId.begin(), fields.rendezvousId.end())},
                                 {187, {9, 8, 7, 6, 1}}});
    payload.resize(length);
    return payload;
}

struct BuilderCase {
    const char* name;
    fakeserver::Message built;
    Bytes wire;
};

// Lets gtest print a failing case by its name instead of dumping the struct.
void PrintTo(const BuilderCase& c, std::ostream* out)
{
    *out << c.name;
}

class FakeServerDeviceMessages : public testing::TestWithParam<BuilderCase> {};

TEST_P(FakeServerDeviceMessages, BuildsTheExactBytes)
{
    EXPECT_EQ(GetParam().built.bytes, GetParam().wire);
}

// Takes the fields by value, so each case cuts its own copy.
fakeserver::DeviceStateFields cut(fakeserver::DeviceStateFields fields, std::uint32_t length)
{
    fields.payloadLength = length;
    return fields;
}

fakeserver::ConfigChangedFields cut(fakeserver::ConfigChangedFields fields, std::uint32_t length)
{
    fields.payloadLength = length;
    return fields;
}

// Vendor is six bytes longer than its 64-byte field, the serial fills its 128 bytes with no
// terminator, and 600 exceeds the 571-byte layout, so clipping and zero padding are checked
// together.
fakeserver::DeviceStateFields overlongTexts()
{
    fakeserver::DeviceStateFields fields;
    fields.vendor = std::string(70, 'v');
    fields.product = "p";
    fields.deviceSerial = std::string(128, 's');
    fields.payloadLength = 600;
    return fields;
}

std::vector<BuilderCase> builderCases()
{
    using namespace fakeserver;
    // Arbitrary bytes; the bind ack carries them after the 4-byte result (1 for kBindDone) and the
    // speed byte 2.
    const Bytes descriptors{18, 1, 0, 2, 0, 0, 0, 64, 9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    Bytes boundPayload = le32(1);
    boundPayload.push_back(2);
    boundPayload.insert(boundPayload.end(), descriptors.begin(), descriptors.end());
    // A refusal has a negative result, a zero speed byte and no descriptors; a failed unbind is
    // 0xffffffff. Texts end with one zero byte, and a notice puts its text after 32 zero bytes: 32
    // + 4 + 1 = 37, or 33 when empty.
    return {
        {"BindAckBound", buildBindAck(0x01020304, kBindDone, 2, descriptors), expected(39, boundPayload, 0x01020304)},
        {"BindAckRefused", buildBindAck(7, kBindInUseByAnother), expected(39, {0xf7, 0xff, 0xff, 0xff, 0}, 7)},
        {"UnbindKicked", buildUnbind(9, kUnbindKicked), expected(7, le32(2), 9)},
        {"UnbindFailed", buildUnbind(9, kUnbindFailed), expected(7, le32(0xffffffff), 9)},
        {"PortPowerAck", buildPortPowerAck(0x80000001, 0), expected(49, le32(0), 0x80000001)},
        {"ServerMessage", buildServerMessage("Hub restarts"), expected(24, layout(13, {{0, text("Hub restarts")}}))},
        {"ServerNoticeSkips32Bytes", buildServerNotice("Note"), expected(45, layout(37, {{32, text("Note")}}))},
        {"EmptyServerNotice", buildServerNotice(""), expected(45, Bytes(33, 0))},
        {"ReverseClientList", buildReverseClientList("10.0.0.5:7573"),
         expected(65, layout(14, {{0, text("10.0.0.5:7573")}}))},
        {"DeviceStateFull", buildDeviceState(everyDeviceStateField()), expected(16, everyDeviceStatePayload(571))},
        {"DeviceStateCutAfterClientId", buildDeviceState(cut(everyDeviceStateField(), 290)),
         expected(16, everyDeviceStatePayload(290))},
        {"DeviceStateFixedPartOnly", buildDeviceState(cut(everyDeviceStateField(), 226)),
         expected(16, everyDeviceStatePayload(226))},
        {"DeviceStateTextsCutToTheirFieldsAndPaddedBeyondTheFullLength", buildDeviceState(overlongTexts()),
         expected(16, layout(600, {{4, Bytes(64, 'v')}, {68, text("p")}, {136, {1}}, {306, Bytes(128, 's')}}))},
        {"ConfigChangedFull", buildConfigChanged(everyConfigChangedField()),
         expected(41, everyConfigChangedPayload(192))},
        {"ConfigChangedWithoutPinAndAuthorization", buildConfigChanged(cut(everyConfigChangedField(), 187)),
         expected(41, everyConfigChangedPayload(187))},
        {"ConfigChangedNameAndSerialOnly", buildConfigChanged(cut(everyConfigChangedField(), 169)),
         expected(41, everyConfigChangedPayload(169))},
    };
}

// Each name becomes the test's suffix, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FakeServerDeviceMessages, testing::ValuesIn(builderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
