/*
 * Checks the protocol message layer against exact bytes. Builders must produce whole framed
 * messages. Parsers must read only as far as the payload length and the buffer allow. Two in-place
 * rewrites are covered: UASP interface descriptors in control replies, and packed isochronous acks
 * unpacked into plain acks. Helpers build input messages with Message::allocate and write
 * little-endian fields through WireWriter, and most tests compare every byte, header included,
 * with a buffer assembled from wire::headerSize and the header offsets. The last test sends
 * payload structs through thread events and drains the queue before checking what arrived.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <wx/log.h>

#include "app/LogRateLimit.h"
#include "app/ThreadEvents.h"
#include "net/MessageCatalogue.h"
#include "qngadget/ProtocolMessages.h"
#include "qngadget/ProtocolPayloads.h"
#include "support/CapturedLog.h"
#include "support/AppendBytes.h"

using namespace std::string_literals;
using testsupport::CapturedLog;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the header as well as the payload, so every comparison also checks the type, device
// address and payload length fields.
Bytes bytesOf(const Message& message)
{
    return Bytes(message.data(), message.data() + message.size());
}

// A std::string argument keeps embedded NULs, so a literal like "Hello\0junk"s arrives with its
// junk. withNul appends one terminator after the text.
Bytes textBytes(const std::string& text, bool withNul = false)
{
    Bytes bytes(text.begin(), text.end());
    if (withNul)
        bytes.push_back(0);
    return bytes;
}

// The writer is bounded by the vector's current size, so the vector must already reach offset + 4.
void putLE32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    WireWriter(bytes.data(), bytes.size()).u32le(offset, value);
}

// A whole message as the framing would hand it over: header, then `payload`.
Message messageWith(std::uint8_t type, const Bytes& payload, std::uint32_t address = 0)
{
    // allocate sizes the message for the payload and gives it its length field; type and address
    // are set afterwards, and the payload bytes are copied in last.
    Message message = Message::allocate(static_cast<std::uint32_t>(payload.size()));
    message.setType(type);
    message.setDeviceAddress(address);
    std::copy(payload.begin(), payload.end(), message.payload());
    return message;
}

// Builds the reference form independently of Message: a zero-filled header with the type in byte 0
// and the address and length little-endian at their wire offsets. Any other header byte a builder
// sets would make the comparison fail.
Bytes expectedMessage(std::uint8_t type, std::uint32_t address, const Bytes& payload)
{
    Bytes bytes(wire::headerSize, 0);
    bytes[0] = type;
    putLE32(bytes, wire::deviceAddressOffset, address);
    putLE32(bytes, wire::payloadLengthOffset, static_cast<std::uint32_t>(payload.size()));
    testsupport::appendBytes(bytes, payload);
    return bytes;
}

} // namespace

// --- Builders ---------------------------------------------------------------------------

TEST(ProtocolMessages, BuildersAreByteExact)
{
    // Nickname payload layout used by the expectations below: 200 bytes, vendor id at 0, product
    // id at 2, address at 4, a 64-byte nickname field at 8 and the serial field from 72 to the
    // end. Each text keeps at least one trailing NUL.
    SetDeviceNicknamePayload longNickname;
    longNickname.idVendor = 0x1234;
    longNickname.idProduct = 0xABCD;
    longNickname.address = 0x0A0B0C0D;
    longNickname.nickname = wxString('n', 80);
    longNickname.deviceSerial = "SN-1";
    Bytes longNicknamePayload(200, 0);
    // Little-endian 16-bit ids: 0x1234 becomes 0x34, 0x12.
    longNicknamePayload[0] = 0x34, longNicknamePayload[1] = 0x12, longNicknamePayload[2] = 0xCD, longNicknamePayload[3] = 0xAB;
    putLE32(longNicknamePayload, 4, 0x0A0B0C0D);
    // The 80-character nickname is cut to 63 bytes (8..70), leaving byte 71 as its terminator.
    std::memset(&longNicknamePayload[8], 'n', 63);
    // The four serial bytes are written without a NUL; the rest of the zero-filled field
    // terminates them.
    std::memcpy(&longNicknamePayload[72], "SN-1", 4);

    // 62 ASCII bytes and a two-byte letter: the letter would be split at byte 63, so it goes.
    SetDeviceNicknamePayload splitLetter;
    // 62 + 2 = 64 bytes of UTF-8. Only 63 fit, so the whole two-byte letter is dropped and bytes
    // 70 and 71 stay zero.
    splitLetter.nickname = wxString('a', 62) + wxString::FromUTF8("\xc3\xa9");
    splitLetter.deviceSerial = wxString('s', 200);
    Bytes splitLetterPayload(200, 0);
    std::memset(&splitLetterPayload[8], 'a', 62);
    // The 200-character serial is cut to 127 bytes (72..198), leaving byte 199 zero.
    std::memset(&splitLetterPayload[72], 's', 127);

    // Nothing but the nickname is set, so ids, address and the whole serial field are expected to
    // be zero.
    SetDeviceNicknamePayload noSerial;
    noSerial.nickname = "Disk";
    Bytes noSerialPayload(200, 0);
    std::memcpy(&noSerialPayload[8], "Disk", 4);

    // Ignore payload layout: 133 bytes, vendor at 0, product at 2, the by-serial flag at 4 and a
    // serial field from 5 holding at most 127 bytes. connectionId does not appear in the bytes.
    IgnoreDevicePayload bySerial;
    bySerial.idVendor = 0x0781, bySerial.idProduct = 0x5567, bySerial.connectionId = 3;
    bySerial.qualifyBySerial = true;
    bySerial.deviceSerial = wxString('x', 150);
    Bytes bySerialPayload(133, 0);
    bySerialPayload[0] = 0x81, bySerialPayload[1] = 0x07, bySerialPayload[2] = 0x67, bySerialPayload[3] = 0x55;
    bySerialPayload[4] = 1;
    std::memset(&bySerialPayload[5], 'x', 127);

    // Same ids and a known 150-character serial, but with the flag clear the expected payload has
    // only the ids and every other byte zero.
    IgnoreDevicePayload byIds = bySerial;
    byIds.qualifyBySerial = false; // the serial is not sent even though it is known
    Bytes byIdsPayload(133, 0);
    byIdsPayload[0] = 0x81, byIdsPayload[1] = 0x07, byIdsPayload[2] = 0x67, byIdsPayload[3] = 0x55;

    // Ten characters but eleven UTF-8 bytes. The expected payload is those eleven plus a NUL, so
    // length is counted in bytes, not characters.
    const wxString tenCharacters = wxString::FromUTF8("event-\xc3\xa4-12"); // one two-byte letter

    // Each row fixes the numeric message type, the header address and the payload, so these rows
    // also pin the values of the MSG_ constants.
    const struct {
        const char* name;
        std::function<Message()> build;
        std::uint8_t type;
        std::uint32_t address;
        Bytes payload;
    } cases[] = {
        {"client ready", [] { return protocol::buildHeaderOnly(MSG_CLIENT_READY); }, 9, 0, {}},
        {"use", [] { return protocol::buildHeaderOnly(MSG_USE_DEVICE, 0x01020304); }, 25, 0x01020304, {}},
        {"rename", [] { return protocol::buildRenameServer(wxString::FromUTF8("Caf\xc3\xa9")); }, 40, 0,
         {'C', 'a', 'f', 0xC3, 0xA9}},
        {"empty rename", [] { return protocol::buildRenameServer(""); }, 40, 0, {}},
        {"nickname cut", [&] { return protocol::buildSetDeviceNickname(longNickname); }, 42, 0, longNicknamePayload},
        {"nickname split letter", [&] { return protocol::buildSetDeviceNickname(splitLetter); }, 42, 0,
         splitLetterPayload},
        {"nickname without serial", [&] { return protocol::buildSetDeviceNickname(noSerial); }, 42, 0, noSerialPayload},
        {"device event", [&] { return protocol::buildTextWithTerminator(MSG_SERVER_DEVICE_EVENT, tenCharacters); },
         47, 0, textBytes("event-\xc3\xa4-12", true)},
        {"request 80 empty", [] { return protocol::buildTextWithTerminator(MSG_SERVER_REQUEST_80, ""); }, 80, 0, {0}},
        {"ignore by serial", [&] { return protocol::buildIgnoreDevice(bySerial); }, 61, 0, bySerialPayload},
        {"ignore by ids", [&] { return protocol::buildIgnoreDevice(byIds); }, 61, 0, byIdsPayload},
        {"add reverse", [] { return protocol::buildReverseClientRequest(true, "10.0.0.5", 7573); }, 62, 0,
         textBytes("10.0.0.5:7573", true)},
        {"remove reverse", [] { return protocol::buildReverseClientRequest(false, "[::1]", 7575); }, 63, 0,
         textBytes("[::1]:7575", true)},
        {"tuvori on", [] { return protocol::buildToggleTuvori(true); }, 75, 0, {1}},
        {"tuvori off", [] { return protocol::buildToggleTuvori(false); }, 75, 0, {0}},
        {"power on", [] { return protocol::buildPortPowerControl(7, true); }, 48, 7, {1, 0, 0, 0}},
        {"power off", [] { return protocol::buildPortPowerControl(0x10000, false); }, 48, 0x10000, {0, 0, 0, 0}},
        {"send to gadget", [] { return protocol::buildSendToGadget(9, 0x0102); }, 91, 9, {0x02, 0x01}},
        {"admin request", [] { return protocol::buildOpaque(MSG_SERVER_ADMIN_REQUEST, {1, 2, 0, 3}); }, 56, 0,
         {1, 2, 0, 3}},
        {"empty admin request 69", [] { return protocol::buildOpaque(MSG_SERVER_ADMIN_REQUEST_69, {}); }, 69, 0, {}},
    };
    // The case name goes with each failure, since one loop covers twenty builders.
    for (const auto& c : cases) {
        const Message message = c.build();
        EXPECT_EQ(bytesOf(message), expectedMessage(c.type, c.address, c.payload)) << c.name;
    }
}

// The expected payload is the 32-character lowercase hex digest followed at once by the user part,
// with no separator and no NUL. The user part is the text before the first backslash, and it is
// empty when there is none.
TEST(ProtocolMessages, PasswordRequestSendsDigestAndUserPart)
{
    const struct {
        const char* name;
        wxString text;
        std::string digestHex;
        std::string user;
    } cases[] = {
        {"user part", "alice\\secret", "5eb65d433a752f20d1da4eb86c784c8a", "alice"},
        {"no user part", "password", "5f933566e6a228758725650790720349", ""},
        {"empty user part", "\\pw", "8fe4c11451281c094a6578e6ddbf5eed", ""},
        {"split at the first backslash", "u\\pa\\ss", "401beff8e6eb2b51bc0c0eb49f8d2eda", "u"},
        {"multibyte password", wxString::FromUTF8("j\xc3\xb6rg\\p\xc3\xa4ssw\xc3\xb6rd"),
         "12841e4ba5e37d2fbfc78458c6714ade", "j\xc3\xb6rg"},
        {"empty text", "", "d41d8cd98f00b204e9800998ecf8427e", ""},
    };
    // The same address 0x55 goes into every header.
    for (const auto& c : cases) {
        const Message message = protocol::buildUseDeviceWithPassword(0x55, c.text);
        EXPECT_EQ(bytesOf(message), expectedMessage(MSG_USE_DEVICE_WITH_PASSWORD, 0x55, textBytes(c.digestHex + c.user)))
            << c.name;
    }
}

// Expected gates: ignoring devices needs 2.4.3 or later, and request 89 needs 4.8.1 or later. Rows
// such as 2.3.9 against 3.0.0, and 4.7.9 against 4.8.1, show the comparison is ordered by major,
// then minor, then revision.
TEST(ProtocolMessages, VersionGates)
{
    const struct {
        ServerVersion version;
        bool ignoreDevice;
        bool request89;
    } cases[] = {
        {{2, 4, 2}, false, false}, {{2, 4, 3}, true, false}, {{2, 3, 9}, false, false}, {{2, 5, 0}, true, false},
        {{1, 9, 9}, false, false}, {{3, 0, 0}, true, false}, {{4, 8, 0}, true, false}, {{4, 8, 1}, true, true},
        {{4, 9, 0}, true, true},   {{5, 0, 0}, true, true},   {{4, 7, 9}, true, false},
    };
    for (const auto& c : cases) {
        // A dotted version string labels failures.
        const std::string name = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                                 std::to_string(c.version.revision);
        EXPECT_EQ(protocol::supportsIgnoreDevice(c.version), c.ignoreDevice) << name;
        EXPECT_EQ(protocol::supportsServerRequest89(c.version), c.request89) << name;
    }
}

// --- Device state and configuration changes ----------------------------------------------

namespace {

// A device-state payload of 571 bytes with every field set and every text filling its
// field (no NUL), so that a field read past its threshold or its end shows.
Bytes fullDeviceState()
{
    // Layout: fixed part 0..225; then client id 226..289, IPv6 address 290..305, serial 306..433,
    // hostname 434..497, hide flag 498, hub group 499..538 (port, address, container ids and
    // prefixes, port count) and bound time 539..570.
    Bytes p(571, 0);
    p[0] = 0x81, p[1] = 0x07, p[2] = 0x67, p[3] = 0x55;
    std::memset(&p[4], 'V', 64);
    std::memset(&p[68], 'P', 64);
    putLE32(p, 132, 0x00030002);
    // Both state bits are set so a correct mask yields 3.
    p[136] = 0x03;
    for (int i = 0; i < 16; ++i)
        p[137 + i] = static_cast<std::uint8_t>(0xA0 + i);
    p[153] = 10, p[154] = 0, p[155] = 0, p[156] = 9;
    // The nickname field holds bytes after its NUL, so a parser that ignores the terminator would
    // return "Stick" plus garbage.
    std::memcpy(&p[157], "Stick\0garbage", 13);
    p[221] = 1, p[222] = 2, p[223] = 8, p[224] = 6, p[225] = 0x50;
    std::memset(&p[226], 'C', 64);
    for (int i = 0; i < 16; ++i)
        p[290 + i] = static_cast<std::uint8_t>(0x20 + i);
    std::memset(&p[306], 'S', 128);
    std::memset(&p[434], 'H', 64);
    p[498] = 2;
    p[499] = 4;
    putLE32(p, 500, 0x11223344);
    std::memset(&p[504], 0xC1, 16);
    p[520] = 0x7E;
    std::memset(&p[521], 0xC2, 16);
    p[537] = 0x7F;
    p[538] = 7;
    std::memset(&p[539], 'T', 32);
    return p;
}

// The header length always matches the cut payload here; the case where they disagree is built
// separately further down.
Message truncated(std::uint8_t type, const Bytes& payload, std::size_t length)
{
    return messageWith(type, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length)));
}

} // namespace

// 226 bytes is the whole fixed part. One byte fewer, or an empty payload, yields no device at all.
TEST(ProtocolMessages, DeviceStateFixedPart)
{
    Bytes payload = fullDeviceState();
    EXPECT_FALSE(protocol::parseDeviceState(truncated(MSG_DEVICE_STATE, payload, 225)));
    EXPECT_FALSE(protocol::parseDeviceState(truncated(MSG_DEVICE_STATE, payload, 0)));

    const auto device = protocol::parseDeviceState(truncated(MSG_DEVICE_STATE, payload, 226));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->idVendor, 0x0781);
    EXPECT_EQ(device->idProduct, 0x5567);
    EXPECT_EQ(device->vendor, wxString('V', 64));
    EXPECT_EQ(device->product, wxString('P', 64));
    EXPECT_EQ(device->address, 0x00030002u);
    EXPECT_EQ(device->state, 3);
    EXPECT_EQ(device->boundConnectionUUID[0], 0xA0);
    EXPECT_EQ(device->boundConnectionUUID[15], 0xAF);
    EXPECT_EQ(device->boundConnectionIp, (std::array<std::uint8_t, 4>{10, 0, 0, 9}));
    EXPECT_EQ(device->nickname, "Stick");
    EXPECT_EQ(device->numConfigurations, 1);
    EXPECT_EQ(device->numInterfacesInFirstConfiguration, 2);
    EXPECT_EQ(device->firstInterfaceClass, 8);
    EXPECT_EQ(device->firstInterfaceSubClass, 6);
    EXPECT_EQ(device->firstInterfaceProtocol, 0x50);
    // Optional fields absent from a 226-byte payload keep their defaults. connectionId and
    // badSerial are never in the payload bytes.
    EXPECT_EQ(device->clientId, "");
    EXPECT_EQ(device->connectionId, 0);
    EXPECT_EQ(device->serverSerial, "");
    EXPECT_FALSE(device->badSerial);
}

// Each optional field appears only once the payload reaches its end offset, never partly. For
// example, 305 bytes still omits the 16-byte IPv6 field that ends at 306, and 538 bytes omits the
// whole hub group because the port count at 538 completes it.
TEST(ProtocolMessages, DeviceStateOptionalFieldsFollowThePayloadLength)
{
    const Bytes payload = fullDeviceState();
    const struct {
        std::size_t length;
        bool clientId, ip6, serial, hostname, hide, hub, boundTime;
    } cases[] = {
        {289, false, false, false, false, false, false, false},
        {290, true, false, false, false, false, false, false},
        {305, true, false, false, false, false, false, false},
        {306, true, true, false, false, false, false, false},
        {434, true, true, true, false, false, false, false},
        {498, true, true, true, true, false, false, false},
        {499, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, false, false},
        {539, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, false},
        {571, true, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        // Each length is a prefix of the same full payload, so any field wrongly read shows its
        // fill byte instead of zero.
        const auto device = protocol::parseDeviceState(truncated(MSG_DEVICE_STATE, payload, c.length));
        ASSERT_TRUE(device) << c.length;
        EXPECT_EQ(device->clientId, c.clientId ? wxString('C', 64) : wxString()) << c.length;
        EXPECT_EQ(device->boundConnectionIp6[0], c.ip6 ? 0x20 : 0) << c.length;
        EXPECT_EQ(device->boundConnectionIp6[15], c.ip6 ? 0x2F : 0) << c.length;
        EXPECT_EQ(device->deviceSerial, c.serial ? wxString('S', 128) : wxString()) << c.length;
        EXPECT_EQ(device->boundClientHostname, c.hostname ? wxString('H', 64) : wxString()) << c.length;
        EXPECT_EQ(device->hideClientInfo, c.hide) << c.length;
        EXPECT_EQ(device->parentHubPort, c.hub ? 4 : 0) << c.length;
        EXPECT_EQ(device->parentHubAddress, c.hub ? 0x11223344u : 0u) << c.length;
        EXPECT_EQ(device->parentHubContainerID[15], c.hub ? 0xC1 : 0) << c.length;
        EXPECT_EQ(device->parentHubContainerIDPrefix, c.hub ? 0x7E : 0) << c.length;
        EXPECT_EQ(device->containerID[0], c.hub ? 0xC2 : 0) << c.length;
        EXPECT_EQ(device->containerIDPrefix, c.hub ? 0x7F : 0) << c.length;
        EXPECT_EQ(device->numPorts, c.hub ? 7 : 0) << c.length;
        EXPECT_EQ(device->boundTime, c.boundTime ? wxString('T', 32) : wxString()) << c.length;
    }
}

// Only the low two bits of byte 136 become the state: 0x07 gives 3, 0x04 and 0xFC give 0.
TEST(ProtocolMessages, DeviceStateKeepsOnlyTheTwoStateBits)
{
    const struct {
        std::uint8_t flags;
        std::uint8_t state;
    } cases[] = {{0x07, 3}, {0x04, 0}, {0x01, 1}, {0x02, 2}, {0xFC, 0}, {0x00, 0}};
    for (const auto& c : cases) {
        // An all-zero fixed part is enough for parsing to succeed.
        Bytes payload(226, 0);
        payload[136] = c.flags;
        const auto device = protocol::parseDeviceState(messageWith(MSG_DEVICE_STATE, payload));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->state, c.state) << int(c.flags);
    }
}

TEST(ProtocolMessages, DeviceStateReadsOnlyWhatTheMessageHolds)
{
    // A header that claims more payload than the buffer holds: the buffer's end is the limit.
    const Bytes payload = fullDeviceState();
    // Holds 290 payload bytes, exactly enough to include the client id.
    Message whole = truncated(MSG_DEVICE_STATE, payload, 290);
    auto bytes = std::make_unique<std::uint8_t[]>(whole.size());
    std::memcpy(bytes.get(), whole.data(), whole.size());
    // Only the header copy is patched, to claim 571 payload bytes, while the buffer stays header +
    // 290.
    WireWriter(bytes.get(), wire::headerSize).u32le(wire::payloadLengthOffset, 571);
    // adopt takes ownership of the raw buffer with the given total size, so the message's size
    // stays at the true buffer length.
    const Message lying = Message::adopt(std::move(bytes), whole.size());
    const auto device = protocol::parseDeviceState(lying);
    ASSERT_TRUE(device);
    // The client id lies within the buffer and is read; the serial and bound time would need the
    // claimed length, so they stay empty.
    EXPECT_EQ(device->clientId, wxString('C', 64));
    EXPECT_EQ(device->deviceSerial, "");
    EXPECT_EQ(device->boundTime, "");
}

TEST(ProtocolMessages, ServerConfigChanged)
{
    // Layout: name field at 0 (128 bytes), serial at 128 (37 bytes), four bytes at 165 no
    // assertion checks, tuvori available at 169, enabled at 170, id 171..186, pin 187..190,
    // authorized at 191.
    Bytes payload(192, 0);
    std::memcpy(&payload[0], "Lab hub", 7);
    std::memset(&payload[128], 'K', 37); // fills its field: no NUL
    std::memset(&payload[165], 0xEE, 4);
    payload[169] = 1, payload[170] = 5;
    for (int i = 0; i < 16; ++i)
        payload[171 + i] = static_cast<std::uint8_t>(i + 1);
    payload[187] = 9, payload[188] = 8, payload[189] = 7, payload[190] = 6;
    payload[191] = 3;

    // 168 bytes stops short of the byte at 169, so nothing is returned; 169 is the shortest
    // accepted payload.
    EXPECT_FALSE(protocol::parseServerConfigChanged(truncated(MSG_SERVER_CONFIG_CHANGED, payload, 168)));

    const struct {
        std::size_t length;
        bool tuvori, pin;
    } cases[] = {{169, false, false}, {170, false, false}, {186, false, false},
                 {187, true, false},  {191, true, false},  {192, true, true}};
    for (const auto& c : cases) {
        const auto config = protocol::parseServerConfigChanged(truncated(MSG_SERVER_CONFIG_CHANGED, payload, c.length));
        ASSERT_TRUE(config) << c.length;
        EXPECT_EQ(config->connectionId, 0);
        EXPECT_EQ(config->serverName, "Lab hub") << c.length;
        EXPECT_EQ(config->serverSerial, wxString('K', 37)) << c.length;
        EXPECT_EQ(config->tuvoriAvailable, c.tuvori) << c.length;
        // The enabled byte is 5, yet it compares equal to true.
        EXPECT_EQ(config->tuvoriEnabled, c.tuvori) << c.length;
        EXPECT_EQ(config->tuvoriId[0], c.tuvori ? 1 : 0) << c.length;
        EXPECT_EQ(config->tuvoriId[15], c.tuvori ? 16 : 0) << c.length;
        const std::array<std::uint8_t, 4> pin = c.pin ? std::array<std::uint8_t, 4>{9, 8, 7, 6} : std::array<std::uint8_t, 4>{};
        EXPECT_EQ(config->tuvoriPin, pin) << c.length;
        EXPECT_EQ(config->tuvoriAuthorized, c.pin ? 3 : 0) << c.length;
    }

    // With a NUL in the first byte the name is empty, although "ab hub" still follows in the
    // field.
    payload[0] = 0; // the rest of the name field is not read
    const auto unnamed = protocol::parseServerConfigChanged(messageWith(MSG_SERVER_CONFIG_CHANGED, payload));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->serverName, "");
}

// --- Results, texts and the small news ---------------------------------------------------

TEST(ProtocolMessages, ResultCodeNeedsFourBytes)
{
    // Three bytes give no code. A fifth byte is ignored, and 0xFFFFFFF7 read as signed
    // little-endian gives -9.
    EXPECT_FALSE(protocol::readResultCode(messageWith(MSG_BIND_ACK, {1, 0, 0})));
    EXPECT_EQ(protocol::readResultCode(messageWith(MSG_BIND_ACK, {0xF7, 0xFF, 0xFF, 0xFF, 2})), -9);
    EXPECT_EQ(protocol::readResultCode(messageWith(MSG_UNBIND_DEVICE, {1, 0, 0, 0})), 1);
}

TEST(ProtocolMessages, BindAckResultMapping)
{
    // Expected mapping: 1 maps to 0, -1 to -4 map to 1 to 4, -5 also maps to 4, -6 gives no
    // result, -7 to -9 map to 6 to 8. Every other code, including 0, 2, -10 and the int extremes,
    // maps to 4.
    const struct {
        std::int32_t code;
        std::optional<int> result;
    } cases[] = {
        {1, 0},  {-1, 1}, {-2, 2}, {-3, 3},  {-4, 4},       {-5, 4},       {-6, std::nullopt}, {-7, 6},
        {-8, 7}, {-9, 8}, {0, 4},  {2, 4},   {-10, 4},      {INT_MAX, 4},  {INT_MIN, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(protocol::bindAckResult(c.code), c.result) << c.code;
}

TEST(ProtocolMessages, ServerTextsEndAtTheirNulOrThePayload)
{
    // The text stops at the first NUL, or at the payload end when no NUL follows; an empty payload
    // gives an empty string.
    EXPECT_EQ(protocol::readServerMessageText(messageWith(MSG_SERVER_MESSAGE, textBytes("Hello\0junk"s))), "Hello");
    EXPECT_EQ(protocol::readServerMessageText(messageWith(MSG_SERVER_MESSAGE, textBytes("Device in use"))),
              "Device in use");
    EXPECT_EQ(protocol::readServerMessageText(messageWith(MSG_SERVER_MESSAGE, {})), "");

    // A notice's text starts after 32 leading bytes that are skipped.
    Bytes notice(32, 'x');
    const Bytes noticeText = textBytes("Maintenance at noon", true);
    notice.insert(notice.end(), noticeText.begin(), noticeText.end());
    EXPECT_EQ(protocol::readServerNoticeText(messageWith(MSG_SERVER_NOTICE, notice)), "Maintenance at noon");
    // Exactly 32 bytes, or fewer, leaves no text, and an empty string comes back rather than a
    // failure.
    EXPECT_EQ(protocol::readServerNoticeText(messageWith(MSG_SERVER_NOTICE, Bytes(32, 'x'))), "");
    EXPECT_EQ(protocol::readServerNoticeText(messageWith(MSG_SERVER_NOTICE, Bytes(5, 'x'))), "");

    // The bytes are decoded as UTF-8, so ü and ß come back as single characters.
    EXPECT_EQ(protocol::readServerText(messageWith(MSG_SERVER_TEXT, textBytes("Gr\xc3\xbc\xc3\x9f" "e"))),
              wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f" "e"));
    EXPECT_EQ(protocol::readServerText(messageWith(MSG_SERVER_TEXT, textBytes("ab\0cd"s))), "ab");
}

TEST(ProtocolMessages, AddressTimes)
{
    // 82 carries a signed 64-bit little-endian value: all 0xFF except a low 0xFE is -2, and seven
    // bytes are refused.
    EXPECT_EQ(protocol::readAddressTime82(messageWith(MSG_SERVER_ADDRESS_TIME_82, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                                    0xFF, 0xFF})),
              -2);
    EXPECT_EQ(protocol::readAddressTime82(messageWith(MSG_SERVER_ADDRESS_TIME_82, {1, 2, 3, 4, 5, 6, 7, 8})),
              0x0807060504030201);
    EXPECT_FALSE(protocol::readAddressTime82(messageWith(MSG_SERVER_ADDRESS_TIME_82, {1, 2, 3, 4, 5, 6, 7})));
    EXPECT_EQ(protocol::readAddressTime86(messageWith(MSG_SERVER_ADDRESS_TIME_86, {0xFE, 0xFF, 0xFF, 0xFF})), -2);
    // 86 carries a signed 32-bit value widened to 64 bits: 0x80000000 becomes INT32_MIN, not
    // +2^31.
    EXPECT_EQ(protocol::readAddressTime86(messageWith(MSG_SERVER_ADDRESS_TIME_86, {0x00, 0x00, 0x00, 0x80})),
              std::int64_t(INT32_MIN));
    EXPECT_FALSE(protocol::readAddressTime86(messageWith(MSG_SERVER_ADDRESS_TIME_86, {1, 2, 3})));
}

TEST(ProtocolMessages, AvailableGadgetsCountMustFitThePayload)
{
    // A count of 2 followed by 260 bytes, so each record is 130 bytes.
    Bytes twoRecords(4 + 260, 0);
    putLE32(twoRecords, 0, 2);
    // Each byte holds the low 8 bits of its own index, so a copy starting at the wrong offset
    // would differ.
    for (std::size_t i = 4; i < twoRecords.size(); ++i)
        twoRecords[i] = static_cast<std::uint8_t>(i);
    const auto gadgets = protocol::readAvailableGadgets(messageWith(MSG_AVAILABLE_GADGETS, twoRecords));
    ASSERT_TRUE(gadgets);
    EXPECT_EQ(gadgets->count, 2);
    EXPECT_EQ(gadgets->records, Bytes(twoRecords.begin() + 4, twoRecords.end()));

    Bytes extra = twoRecords;
    extra.push_back(0xAA); // bytes after the records are not copied
    const auto withExtra = protocol::readAvailableGadgets(messageWith(MSG_AVAILABLE_GADGETS, extra));
    ASSERT_TRUE(withExtra);
    // Only count × 130 bytes are copied; the extra trailing byte is dropped.
    EXPECT_EQ(withExtra->records.size(), 260u);

    const auto none = protocol::readAvailableGadgets(messageWith(MSG_AVAILABLE_GADGETS, {0, 0, 0, 0}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 0);
    EXPECT_TRUE(none->records.empty());

    // Refused forms: one byte short of two records, a negative count, a count of 0x7FFFFFFF whose
    // size in bytes overflows 32 bits, and a payload too short to hold the count.
    const struct {
        const char* name;
        Bytes payload;
    } refused[] = {
        {"one byte short", Bytes(twoRecords.begin(), twoRecords.end() - 1)},
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
        {"count that overflows 32 bits", {0xFF, 0xFF, 0xFF, 0x7F}},
        {"no count", {2, 0, 0}},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(protocol::readAvailableGadgets(messageWith(MSG_AVAILABLE_GADGETS, c.payload))) << c.name;
}

TEST(ProtocolMessages, PayloadBytesAreCopied)
{
    // The zero in the middle is kept, so the copy goes by length, not up to a NUL.
    EXPECT_EQ(protocol::payloadBytes(messageWith(MSG_START_SERVER_ADMIN, {5, 0, 6})), (Bytes{5, 0, 6}));
    EXPECT_TRUE(protocol::payloadBytes(messageWith(MSG_REMOTE_EXEC_RESPONSE, {})).empty());
}

// --- Mass-storage rewrite -----------------------------------------------------------------

namespace {

// Standard USB interface descriptors: length 9, type 4, mass-storage class 8, subclass 6, protocol
// 0x62. The two differ only in alternate setting and endpoint count.
const Bytes kMassStorageAlt0 = {9, 4, 0, 0, 2, 8, 6, 0x62, 0};
const Bytes kMassStorageAlt1 = {9, 4, 0, 1, 4, 8, 6, 0x62, 0};
// An endpoint descriptor (length 7, type 5) and a configuration descriptor (length 9, type 2);
// they only pad the walk between interfaces.
const Bytes kEndpoint = {7, 5, 0x81, 2, 0, 2, 0};
const Bytes kConfiguration = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A control reply: setup packet, status, data length (the data's own unless given), data.
Message controlReply(const Bytes& data, std::int32_t status = 0, Bytes setup = {0x80, 6, 0, 2, 0, 0, 0xFF, 0},
                     std::optional<std::uint32_t> dataLength = std::nullopt)
{
    Bytes payload = setup;
    // The 8-byte setup is padded to the 16-byte fixed part; status goes at 8 and data length at
    // 12.
    payload.resize(16, 0);
    putLE32(payload, 8, static_cast<std::uint32_t>(status));
    putLE32(payload, 12, dataLength.value_or(static_cast<std::uint32_t>(data.size())));
    payload.insert(payload.end(), data.begin(), data.end());
    // Address 42 is the device number the expected log line quotes.
    return messageWith(MSG_CONTROL_TRANSFER_ACK, payload, 42);
}

// 33 header bytes plus the 16-byte fixed part.
constexpr std::size_t kData = 33 + 16; // the data's offset in the message

} // namespace

TEST(ProtocolMessages, UaspRewriteChangesEveryUaspInterface)
{
    // Two UASP interface descriptors, one at data offset 9 and one after two endpoints at 9 + 9 +
    // 7 + 7 = 32.
    const Bytes data = concat({kConfiguration, kMassStorageAlt0, kEndpoint, kEndpoint, kMassStorageAlt1, kEndpoint});
    Message reply = controlReply(data);
    Bytes expected = bytesOf(reply);
    // Byte 7 of each interface descriptor is its protocol; both are expected to change from 0x62
    // to 0x50 and nothing else.
    expected[kData + 9 + 7] = 0x50;
    expected[kData + 9 + 9 + 7 + 7 + 7] = 0x50;

    // Each change is logged within the limit: the second, at once, is counted.
    CapturedLog log;
    {
        LogRateLimit skipped("Skipped", wxLOG_Message);
        EXPECT_EQ(protocol::rewriteUaspInterfaces(reply, skipped), 2);
    }
    EXPECT_EQ(bytesOf(reply), expected);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, wxLOG_Message);
    EXPECT_EQ(records[0].text, "Skipping UASP for device 42 because server doesnt support it");
    // The second rewrite came within the same second, so it is not logged on its own but counted
    // in this summary.
    EXPECT_EQ(records[1].text, "Skipped: 1 more left out in the last 1 s");
}

TEST(ProtocolMessages, UaspRewriteLeavesOtherRepliesAlone)
{
    const Bytes data = concat({kConfiguration, kMassStorageAlt0, kEndpoint});
    const Bytes hidProtocol62 = {9, 4, 0, 0, 1, 3, 1, 0x62, 0};
    const struct {
        const char* name;
        std::function<Message()> reply;
    } cases[] = {
        {"negative status", [&] { return controlReply(data, -32); }},
        {"device descriptor", [&] { return controlReply(data, 0, {0x80, 6, 0, 1, 0, 0, 18, 0}); }},
        {"interface recipient", [&] { return controlReply(data, 0, {0x81, 6, 0, 2, 0, 0, 0xFF, 0}); }},
        {"another request", [&] { return controlReply(data, 0, {0x80, 0, 0, 2, 0, 0, 2, 0}); }},
        {"already bulk-only", [&] { return controlReply(concat({kConfiguration, {9, 4, 0, 0, 2, 8, 6, 0x50, 0}})); }},
        {"another class", [&] { return controlReply(concat({kConfiguration, hidProtocol62})); }},
        {"zero length descriptor first", [&] { return controlReply(concat({{0, 2, 0, 0}, kMassStorageAlt0})); }},
        {"interface descriptor too short", [&] { return controlReply(concat({{8, 4, 0, 0, 2, 8, 6, 0x62}, kMassStorageAlt0})); }},
        {"protocol byte beyond the data", [&] { return controlReply(concat({kConfiguration, {9, 4, 0, 0, 2, 8, 6}})); }},
        {"data length cuts the protocol byte", [&] { return controlReply(data, 0, {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, 16); }},
        {"payload without data length", [] { return messageWith(MSG_CONTROL_TRANSFER_ACK, {0x80, 6, 0, 2, 0, 0, 0xFF, 0, 0, 0, 0, 0}); }},
    };
    for (const auto& c : cases) {
        Message reply = c.reply();
        const Bytes before = bytesOf(reply);
        // No rewrite means no log line either.
        CapturedLog log;
        LogRateLimit skipped("Skipped", wxLOG_Message);
        EXPECT_EQ(protocol::rewriteUaspInterfaces(reply, skipped), 0) << c.name;
        EXPECT_EQ(bytesOf(reply), before) << c.name;
        EXPECT_EQ(log.count(), 0u) << c.name;
    }
}

TEST(ProtocolMessages, UaspRewriteStopsAtTheDataOrTheMessage)
{
    // The second alternate setting lies beyond the data length: the walk stops before it.
    const Bytes data = concat({kConfiguration, kMassStorageAlt0, kEndpoint, kMassStorageAlt1});
    // Data length 32 ends exactly where the second interface descriptor starts, so only the first
    // is rewritten.
    Message cut = controlReply(data, 0, {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, 9 + 9 + 7 + 7);
    Bytes expected = bytesOf(cut);
    expected[kData + 9 + 7] = 0x50;
    // Captures the log line of this rewrite so it does not reach the test's output.
    CapturedLog quiet;
    LogRateLimit skipped("Skipped", wxLOG_Message);
    EXPECT_EQ(protocol::rewriteUaspInterfaces(cut, skipped), 1);
    EXPECT_EQ(bytesOf(cut), expected);

    // A data length beyond the message: the message's end bounds the walk.
    Message overlong = controlReply(data, 0, {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, 0xFFFFFFF0);
    EXPECT_EQ(protocol::rewriteUaspInterfaces(overlong, skipped), 2);
    EXPECT_EQ(overlong.data()[kData + 9 + 9 + 7 + 7], 0x50);
}

// --- Packed isochronous completion --------------------------------------------------------

namespace {

// One isochronous packet descriptor as it appears on the wire: 12 bytes of length, actual length
// and signed status.
struct Packet {
    std::uint32_t length;
    std::uint32_t actual;
    std::int32_t status;
};

Bytes isoDescriptors(const std::vector<Packet>& packets)
{
    // Descriptors are packed back to back with no count in front; the receiver derives the count
    // from the space left.
    Bytes bytes(12 * packets.size(), 0);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        putLE32(bytes, 12 * i, packets[i].length);
        putLE32(bytes, 12 * i + 4, packets[i].actual);
        putLE32(bytes, 12 * i + 8, static_cast<std::uint32_t>(packets[i].status));
    }
    return bytes;
}

// A 76 as the server sends it: D, 8 unread bytes, the descriptors, the packed data.
Message packedAck(std::int32_t d, const std::vector<Packet>& packets, const Bytes& data)
{
    // D is the total of the packed data bytes; the 0x5A filler shows whether those 8 bytes stay
    // untouched.
    Bytes payload(12, 0);
    putLE32(payload, 0, static_cast<std::uint32_t>(d));
    std::memset(&payload[4], 0x5A, 8);
    payload = concat({payload, isoDescriptors(packets), data});
    Message message = messageWith(MSG_ISO_TRANSFER_ACK_PACKED, payload, 0x0102);
    // These header words are not part of the payload and are expected to survive the conversion
    // unchanged.
    message.headerWriter().u32le(5, 1);    // requestWord: IN
    message.headerWriter().u32le(9, 0x0C); // endpointTag
    return message;
}

} // namespace

TEST(ProtocolMessages, PackedIsoAckBecomesPlainAck)
{
    // D = 8 + 3 + 0 + 4 = 15, the sum of the actual lengths, and it matches the packed data's
    // size.
    const std::vector<Packet> packets = {{8, 8, 0}, {8, 3, 0}, {8, 0, -18}, {4, 4, 0}};
    const Bytes data = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 4, 4, 4, 4};
    Message message = packedAck(15, packets, data);

    Bytes expectedPayload(12, 0);
    putLE32(expectedPayload, 0, 15);
    std::memset(&expectedPayload[4], 0x5A, 8);
    // Each packet gets a slot of its full length (8, 8, 8, 4 = 28 bytes) with its actual bytes at
    // the slot's start and zeros after. The failed packet's slot is all zero, and its -18 status
    // is kept in its descriptor.
    const Bytes slots = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4};
    expectedPayload = concat({expectedPayload, isoDescriptors(packets), slots});
    Bytes expected = expectedMessage(MSG_ISO_TRANSFER_ACK, 0x0102, expectedPayload);
    WireWriter(expected.data(), expected.size()).u32le(5, 1);
    WireWriter(expected.data(), expected.size()).u32le(9, 0x0C);

    ASSERT_TRUE(protocol::convertPackedIsoAck(message));
    EXPECT_EQ(bytesOf(message), expected);
    // 12 fixed bytes + 4 × 12 descriptor bytes + 28 slot bytes.
    EXPECT_EQ(message.payloadLength(), 12u + 48u + 28u);
}

TEST(ProtocolMessages, PackedIsoAckEdgeForms)
{
    // D = 0: slots of their full length, all zero.
    Message empty = packedAck(0, {{4, 0, 0}, {2, 0, 0}}, {});
    ASSERT_TRUE(protocol::convertPackedIsoAck(empty));
    EXPECT_EQ(empty.type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(empty.payloadLength(), 12u + 24u + 6u);
    EXPECT_EQ(empty.size(), 33u + 42u);
    // Slots start at header 33 + fixed 12 + descriptors 24 = 69.
    EXPECT_EQ(Bytes(empty.data() + 33 + 36, empty.data() + empty.size()), Bytes(6, 0));

    // N = 0: payload length 12.
    Message none = packedAck(0, {}, {});
    ASSERT_TRUE(protocol::convertPackedIsoAck(none));
    EXPECT_EQ(none.type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(none.payloadLength(), 12u);
    EXPECT_EQ(none.size(), 45u);

    // Negative D: a failure; only the type changes, whatever follows.
    Message failed = packedAck(-71, {{100, 100, 0}}, {1, 2});
    Bytes expected = bytesOf(failed);
    expected[0] = MSG_ISO_TRANSFER_ACK;
    ASSERT_TRUE(protocol::convertPackedIsoAck(failed));
    EXPECT_EQ(bytesOf(failed), expected);
}

TEST(ProtocolMessages, PackedIsoAckThatDoesNotAddUpIsRefused)
{
    // A refused message is expected to be left byte for byte as it was. The descriptor count is
    // (payload − 12 − D) / 12: D = 3 leaves 13 bytes, not a whole descriptor, and D = 40 exceeds
    // the whole payload.
    const struct {
        const char* name;
        std::function<Message()> message;
    } cases[] = {
        {"D beyond the payload", [] { return packedAck(40, {{8, 4, 0}}, {1, 2, 3, 4}); }},
        {"descriptors not whole", [] { return packedAck(3, {{8, 4, 0}}, {1, 2, 3, 4}); }},
        {"actual lengths above D", [] { return packedAck(4, {{8, 4, 0}, {8, 4, 0}}, {1, 2, 3, 4}); }},
        {"actual lengths below D", [] { return packedAck(8, {{8, 4, 0}, {8, 0, 0}}, {1, 2, 3, 4, 5, 6, 7, 8}); }},
        {"actual length above its length", [] { return packedAck(5, {{4, 5, 0}, {8, 0, 0}}, {1, 2, 3, 4, 5}); }},
        {"slots beyond the frame limit", [] { return packedAck(1, {{0xFFFFFFFF, 1, 0}, {0xFFFFFFFF, 0, 0}}, {9}); }},
        {"no room for D", [] { return messageWith(MSG_ISO_TRANSFER_ACK_PACKED, {0, 0, 0}); }},
        {"D without its fixed part", [] { return messageWith(MSG_ISO_TRANSFER_ACK_PACKED, {0, 0, 0, 0, 0}); }},
    };
    for (const auto& c : cases) {
        Message message = c.message();
        const Bytes before = bytesOf(message);
        EXPECT_FALSE(protocol::convertPackedIsoAck(message)) << c.name;
        EXPECT_EQ(bytesOf(message), before) << c.name;
    }
}

TEST(ProtocolMessages, PackedIsoAckUpToTheFrameLimit)
{
    // One packet whose slot makes the converted message exactly as large as a frame may be,
    // and one byte more.
    const std::uint32_t fittingSlot = wire::frameLimit - 33 - 12 - 12;
    Message fits = packedAck(2, {{fittingSlot, 2, 0}}, {7, 8});
    ASSERT_TRUE(protocol::convertPackedIsoAck(fits));
    EXPECT_EQ(fits.size(), wire::frameLimit);
    // The two data bytes land at the slot's start, offset 33 + 12 + 12 = 57.
    EXPECT_EQ(fits.data()[57], 7);
    EXPECT_EQ(fits.data()[58], 8);
    // The rest of the slot, up to the last byte of the frame, is zero padding.
    EXPECT_EQ(fits.data()[wire::frameLimit - 1], 0);

    Message tooLarge = packedAck(2, {{fittingSlot + 1, 2, 0}}, {7, 8});
    // One byte over the limit is refused, and the type stays packed.
    EXPECT_FALSE(protocol::convertPackedIsoAck(tooLarge));
    EXPECT_EQ(tooLarge.type(), MSG_ISO_TRANSFER_ACK_PACKED);
}

// --- Payload classes ----------------------------------------------------------------------

TEST(ProtocolPayloads, BuffersTravelByValueThroughThreadEvents)
{
    // Byte vectors are the members whose copying matters: the test changes the originals after
    // posting.
    AvailableGadgetsPayload gadgets;
    gadgets.connectionId = 4, gadgets.address = 0x20003, gadgets.count = 1;
    gadgets.records = Bytes(130, 0x5A);
    StartServerAdminPayload admin;
    admin.data = {1, 2, 3};
    admin.length = 3, admin.connectionId = 4, admin.serverName = "Lab hub";

    std::optional<AvailableGadgetsPayload> receivedGadgets;
    std::optional<StartServerAdminPayload> receivedAdmin;
    // Each handler copies the payload out of the event it receives, so the result outlives the
    // event.
    auto onGadgets = [&](wxThreadEvent& event) { receivedGadgets = payloadOf<AvailableGadgetsPayload>(event); };
    auto onAdmin = [&](wxThreadEvent& event) { receivedAdmin = payloadOf<StartServerAdminPayload>(event); };
    // Bound on the application object, whose queue ProcessPendingEvents drains below.
    wxTheApp->Bind(wxEVT_THREAD, onGadgets, EVT_AVAILABLE_GADGETS);
    wxTheApp->Bind(wxEVT_THREAD, onAdmin, EVT_START_SERVER_ADMIN);
    ASSERT_TRUE(postPayloadEvent(EVT_AVAILABLE_GADGETS, gadgets));
    ASSERT_TRUE(postPayloadEvent(EVT_START_SERVER_ADMIN, admin));
    // These changes happen after posting, so the received values show whether each event carries
    // its own copy.
    gadgets.records[0] = 0; // the event holds its own copy
    admin.data[0] = 0;
    // Both queued events are delivered here, synchronously, on this thread.
    wxTheApp->ProcessPendingEvents();
    // Unbinding before the function returns keeps these handlers, which capture local variables,
    // from being called after the test ends.
    wxTheApp->Unbind(wxEVT_THREAD, onGadgets, EVT_AVAILABLE_GADGETS);
    wxTheApp->Unbind(wxEVT_THREAD, onAdmin, EVT_START_SERVER_ADMIN);

    ASSERT_TRUE(receivedGadgets);
    EXPECT_EQ(receivedGadgets->connectionId, 4);
    EXPECT_EQ(receivedGadgets->address, 0x20003u);
    EXPECT_EQ(receivedGadgets->count, 1);
    EXPECT_EQ(receivedGadgets->records, Bytes(130, 0x5A));
    ASSERT_TRUE(receivedAdmin);
    EXPECT_EQ(receivedAdmin->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(receivedAdmin->length, 3);
    EXPECT_EQ(receivedAdmin->serverName, "Lab hub");
}
