/*
 * Turns the client's requests into wire messages for the server, reads the server's messages into
 * events and results, and rewrites two kinds of reply before they go on to the device side. The
 * constants below fix each message's byte layout, and the builders and parsers reach fields only
 * through them. Builders fill a freshly allocated, zero-filled payload, so any field a builder
 * skips goes out as zeros. Parsers return no value when the payload is shorter than the
 * catalogue's minimum, and read trailing fields only when the payload holds them. The functions
 * keep no state; the only shared object is the rate limit passed to the UASP rewrite.
 */
#include "qngadget/ProtocolMessages.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <wx/strconv.h>

#include "app/ConnectionStateBits.h"
#include "app/Log.h"
#include "app/LogRateLimit.h"
#include "app/ReceivedText.h"
#include "net/MessageCatalogue.h"

namespace protocol {

namespace {

// 66: the password's digest in hexadecimal, then the user part.
constexpr std::size_t kDigestHexLength = 32;
// The 32 hex characters of the digest start the payload, and the user part fills the rest.
constexpr std::size_t kPasswordDigestOffset = 0;
constexpr std::size_t kPasswordUserOffset = kDigestHexLength;

// 42: ids, the device's address, the nickname and the device serial (NUL-padded texts).
constexpr std::uint32_t kNicknamePayload = 200;
constexpr std::size_t kNicknameVendorOffset = 0;
constexpr std::size_t kNicknameProductOffset = 2;
constexpr std::size_t kNicknameAddressOffset = 4;
// Each WireField is an offset and a size. The nickname takes bytes 8 to 71, so with its terminator
// it holds at most 63 bytes of UTF-8.
constexpr WireField kNicknameText{8, 64};
constexpr WireField kNicknameSerial{72, 128};

// 61: ids, whether only the device with the serial is meant, the serial.
constexpr std::uint32_t kIgnorePayload = 133;
constexpr std::size_t kIgnoreVendorOffset = 0;
constexpr std::size_t kIgnoreProductOffset = 2;
constexpr std::size_t kIgnoreQualifyOffset = 4;
constexpr WireField kIgnoreSerial{5, 128};

// 48: on or off. 91: the connection that is to take the device.
constexpr std::uint32_t kPortPowerPayload = 4;
constexpr std::size_t kPortPowerOnOffset = 0;
constexpr std::uint32_t kSendToGadgetPayload = 2;
constexpr std::size_t kSendToGadgetConnectionOffset = 0;

// 16: the fixed part (the catalogue's minimum) up to the first interface's protocol; the
// fields after it are read only when the payload holds them.
constexpr std::size_t kStateVendorOffset = 0;
constexpr std::size_t kStateProductOffset = 2;
constexpr WireField kStateVendorText{4, 64};
constexpr WireField kStateProductText{68, 64};
constexpr std::size_t kStateAddressOffset = 132;
constexpr std::size_t kStateBitsOffset = 136;
constexpr std::size_t kStateBoundUuidOffset = 137;
constexpr std::size_t kStateBoundIpOffset = 153;
constexpr WireField kStateNickname{157, 64};
constexpr std::size_t kStateNumConfigurationsOffset = 221;
constexpr std::size_t kStateNumInterfacesOffset = 222;
constexpr std::size_t kStateInterfaceClassOffset = 223;
constexpr std::size_t kStateInterfaceSubClassOffset = 224;
constexpr std::size_t kStateInterfaceProtocolOffset = 225;
constexpr WireField kStateClientId{226, 64};
constexpr WireField kStateBoundIp6{290, 16};
constexpr WireField kStateDeviceSerial{306, 128};
constexpr WireField kStateBoundHostname{434, 64};
constexpr std::size_t kStateHideClientInfoOffset = 498;
constexpr std::size_t kStateParentHubPortOffset = 499;
constexpr std::size_t kStateParentHubAddressOffset = 500;
constexpr std::size_t kStateParentHubContainerOffset = 504;
constexpr std::size_t kStateParentHubPrefixOffset = 520;
constexpr std::size_t kStateContainerOffset = 521;
constexpr std::size_t kStateContainerPrefixOffset = 537;
constexpr std::size_t kStateNumPortsOffset = 538;
constexpr WireField kStateBoundTime{539, 32};
// Ties the catalogue's minimum to the fixed part. That minimum is 226 bytes, and a message shorter
// than it is not parsed at all.
static_assert(minimumPayload(MSG_DEVICE_STATE) == kStateInterfaceProtocolOffset + 1);

// 41: the fixed name and serial (the catalogue's minimum); the rendezvous fields when the
// payload holds them.
constexpr WireField kConfigServerName{0, 128};
constexpr WireField kConfigSerial{128, 37};
constexpr std::size_t kConfigTuvoriAvailableOffset = 169;
constexpr std::size_t kConfigTuvoriEnabledOffset = 170;
constexpr WireField kConfigTuvoriId{171, 16};
constexpr std::size_t kConfigTuvoriPinOffset = 187;
constexpr std::size_t kConfigTuvoriAuthorizedOffset = 191;
// The minimum is 169 bytes. Bytes 165 to 168, between the serial's end and the availability flag,
// are never read.
static_assert(minimumPayload(MSG_SERVER_CONFIG_CHANGED) == kConfigTuvoriAvailableOffset);

// 7, 39, 49: the result. 45: 32 unread bytes, then the notice. 82, 86: the time.
constexpr std::size_t kResultOffset = 0;
constexpr std::size_t kNoticeTextOffset = 32;
constexpr std::size_t kAddressTimeOffset = 0;
// These checks keep the readers below and the catalogue in step. A read that the size check has
// already passed cannot fall short.
static_assert(minimumPayload(MSG_UNBIND_DEVICE) == kResultOffset + sizeof(std::int32_t));
static_assert(minimumPayload(MSG_BIND_ACK) == kResultOffset + sizeof(std::int32_t));
static_assert(minimumPayload(MSG_PORT_POWER_CONTROL_ACK) == kResultOffset + sizeof(std::int32_t));
static_assert(minimumPayload(MSG_SERVER_ADDRESS_TIME_82) == kAddressTimeOffset + sizeof(std::int64_t));
static_assert(minimumPayload(MSG_SERVER_ADDRESS_TIME_86) == kAddressTimeOffset + sizeof(std::int32_t));

// 90: the record count, then the records.
constexpr std::size_t kGadgetCountOffset = 0;
constexpr std::size_t kGadgetRecordsOffset = 4;
// For example, a count of 2 needs 260 record bytes after the 4-byte count, so the payload must be
// at least 264 bytes.
constexpr std::uint32_t kGadgetRecordSize = 130;
static_assert(minimumPayload(MSG_AVAILABLE_GADGETS) == kGadgetRecordsOffset);

// The one result for which bindAckResult gives no value.
constexpr int kBusyResultCode = -6;
// What bindAckResult gives for any code it does not list.
constexpr int kOtherBindFailure = 4;

// 14: the setup packet it answers, the status, the data length, the data.
constexpr std::size_t kControlReplyRequestTypeOffset = 0;
constexpr std::size_t kControlReplyRequestOffset = 1;
// The setup packet is bmRequestType, bRequest, then wValue little-endian, so its high byte sits at
// offset 3.
constexpr std::size_t kControlReplyDescriptorTypeOffset = 3; // the high byte of wValue
constexpr std::size_t kControlReplyStatusOffset = 8;
constexpr std::size_t kControlReplyDataLengthOffset = 12;
constexpr std::size_t kControlReplyDataOffset = 16;
constexpr std::uint8_t kDeviceToHostStandard = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kConfigurationDescriptor = 2;

// An interface descriptor inside the data: its length, type, class and protocol.
constexpr std::size_t kDescriptorLengthOffset = 0;
constexpr std::size_t kDescriptorTypeOffset = 1;
constexpr std::size_t kInterfaceClassOffset = 5;
constexpr std::size_t kInterfaceProtocolOffset = 7;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kInterfaceDescriptorLength = 9;
constexpr std::uint8_t kMassStorageClass = 8;
constexpr std::uint8_t kUaspProtocol = 0x62;
constexpr std::uint8_t kBulkOnlyProtocol = 0x50;

// 76 and 37: the status (the data byte count D when packed), 8 unread bytes, then the packet
// descriptors of 12 bytes each: length, actual length, status.
constexpr std::size_t kIsoStatusOffset = 0;
// The 4-byte status plus the 8 unread bytes. The descriptors start here.
constexpr std::uint32_t kIsoAckFixedLength = 12;
constexpr std::uint32_t kIsoDescriptorSize = 12;
constexpr std::size_t kIsoDescriptorLengthOffset = 0;
constexpr std::size_t kIsoDescriptorActualOffset = 4;
static_assert(minimumPayload(MSG_ISO_TRANSFER_ACK_PACKED) == kIsoStatusOffset + sizeof(std::int32_t));

// A text into a NUL-padded field, with room left for its terminator; cut where a character
// begins, so that it stays valid UTF-8 for the server.
void putUtf8(WireWriter& writer, WireField field, const wxString& text)
{
    // The limit is field.size - 1 so the last byte of the zero-filled field stays zero as the
    // terminator.
    const std::string utf8 = text.utf8_string();
    writer.text(field.offset, utf8, utf8PrefixLength(utf8, field.size - 1));
}

// The text as UTF-8 in a buffer of our own that can be wiped (the framework's conversions
// leave temporary copies behind); empty when the text cannot be converted.
std::vector<char> ownedUtf8(const wxString& text)
{
    const wxMBConvUTF8 converter;
    const wxWX2WCbuf wide = text.wc_str();
    // The first call only measures. The second fills the buffer, so no other copy of the converted
    // text is made here.
    const std::size_t size = converter.FromWChar(nullptr, 0, wide, text.length());
    if (size == wxCONV_FAILED)
        return {};
    std::vector<char> utf8(size);
    converter.FromWChar(utf8.data(), utf8.size(), wide, text.length());
    return utf8;
}

Message buildWithPayload(std::uint8_t type, std::span<const std::uint8_t> bytes)
{
    // The payload length comes from the span's size and is cast to the 32-bit length the header
    // carries.
    Message message = Message::allocate(static_cast<std::uint32_t>(bytes.size()));
    message.setType(type);
    message.payloadWriter().range(0, bytes);
    return message;
}

std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    // A view with no copy. The text must outlive the span; in buildRenameServer the temporary
    // string lives until the end of the full expression, which covers the copy into the message.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void putDigestHex(WireWriter& writer, std::size_t offset, const unsigned char (&digest)[16])
{
    // Each digest byte becomes two lowercase hex characters, high nibble first. For example, 0xA7
    // becomes 'a' then '7', so 16 bytes fill exactly kDigestHexLength characters.
    static const char hexDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        writer.u8(offset + 2 * i, static_cast<std::uint8_t>(hexDigits[digest[i] >> 4]));
        writer.u8(offset + 2 * i + 1, static_cast<std::uint8_t>(hexDigits[digest[i] & 0x0F]));
    }
}

auto versionTuple(const ServerVersion& version)
{
    // Tuples compare field by field, so major decides first, then minor, then revision.
    return std::make_tuple(version.major, version.minor, version.revision);
}

bool isConfigurationDescriptorReply(const WireReader& reply)
{
    // Only a standard device-to-host GET_DESCRIPTOR for a configuration descriptor qualifies. Any
    // other control reply is left untouched.
    return reply.u8(kControlReplyRequestTypeOffset) == kDeviceToHostStandard &&
           reply.u8(kControlReplyRequestOffset) == kGetDescriptor &&
           reply.u8(kControlReplyDescriptorTypeOffset) == kConfigurationDescriptor;
}

} // namespace

// --- Requests to the server -------------------------------------------------------------

Message buildHeaderOnly(std::uint8_t type, std::uint32_t address)
{
    // The payload is empty; the type and device address in the header are the whole request.
    Message message = Message::allocate(0);
    message.setType(type);
    message.setDeviceAddress(address);
    return message;
}

Message buildDeviceReleased(std::uint32_t address)
{
    // The payload has the unbind message's minimum size. Allocation leaves it zero, so the 4-byte
    // result field is sent as 0.
    Message message = Message::allocate(static_cast<std::uint32_t>(minimumPayload(MSG_UNBIND_DEVICE)));
    message.setType(MSG_UNBIND_DEVICE);
    message.setDeviceAddress(address);
    return message;
}

Message buildUseDeviceWithPassword(std::uint32_t address, const wxString& text)
{
    // The password only ever exists as UTF-8 in this one buffer, which is wiped below.
    // A backslash byte never occurs inside a multibyte character, so the split is safe.
    std::vector<char> utf8 = ownedUtf8(text);
    const char* bytes = utf8.data();
    const std::size_t size = utf8.size();
    // memchr stops at the first backslash, so later backslashes belong to the password. With no
    // backslash the user part is empty and the whole text is hashed.
    const char* backslash = size != 0 ? static_cast<const char*>(std::memchr(bytes, '\\', size)) : nullptr;
    const std::size_t userLength = backslash ? static_cast<std::size_t>(backslash - bytes) : 0;
    const char* password = backslash ? backslash + 1 : bytes;
    // For example, "alice\secret" gives a 5-byte user part "alice" and the password "secret", and
    // the payload is 32 + 5 = 37 bytes.
    const std::size_t passwordLength = size - static_cast<std::size_t>(password - bytes);

    unsigned char digest[16] = {};
    // A software MD5 cannot fail; a digest of zeros would only be refused by the server.
    (void)mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(password), passwordLength, digest);

    // The payload is exactly digest plus user, with no terminator after the user part.
    Message message = Message::allocate(static_cast<std::uint32_t>(kDigestHexLength + userLength));
    message.setType(MSG_USE_DEVICE_WITH_PASSWORD);
    message.setDeviceAddress(address);
    WireWriter payload = message.payloadWriter();
    putDigestHex(payload, kPasswordDigestOffset, digest);
    // The user bytes are copied before the buffer they point into is wiped below.
    payload.text(kPasswordUserOffset, std::string_view(bytes, userLength), userLength);

    // Both the digest and the plaintext buffer are zeroed before returning. The message keeps only
    // the hex digest and the user part.
    mbedtls_platform_zeroize(digest, sizeof digest);
    if (!utf8.empty())
        mbedtls_platform_zeroize(utf8.data(), utf8.size());
    return message;
}

Message buildRenameServer(const wxString& newName)
{
    // Unlike buildTextWithTerminator, the name is sent without a trailing NUL; the payload length
    // alone marks its end.
    return buildWithPayload(MSG_RENAME_SERVER, bytesOf(newName.utf8_string()));
}

Message buildSetDeviceNickname(const SetDeviceNicknamePayload& request)
{
    Message message = Message::allocate(kNicknamePayload);
    message.setType(MSG_SET_DEVICE_NICKNAME);
    WireWriter payload = message.payloadWriter();
    payload.u16le(kNicknameVendorOffset, request.idVendor);
    payload.u16le(kNicknameProductOffset, request.idProduct);
    payload.u32le(kNicknameAddressOffset, request.address);
    putUtf8(payload, kNicknameText, request.nickname);
    // With no serial, that field stays all zeros.
    if (!request.deviceSerial.empty())
        putUtf8(payload, kNicknameSerial, request.deviceSerial);
    return message;
}

Message buildTextWithTerminator(std::uint8_t type, const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    // c_str() guarantees a NUL at index size(), so size() + 1 bytes are in range and the
    // terminator goes on the wire.
    return buildWithPayload(type, bytesOf(std::string_view(utf8.c_str(), utf8.size() + 1)));
}

Message buildIgnoreDevice(const IgnoreDevicePayload& request)
{
    Message message = Message::allocate(kIgnorePayload);
    message.setType(MSG_IGNORE_DEVICE);
    WireWriter payload = message.payloadWriter();
    payload.u16le(kIgnoreVendorOffset, request.idVendor);
    payload.u16le(kIgnoreProductOffset, request.idProduct);
    // Without qualification, the flag byte and the serial field stay zero.
    if (request.qualifyBySerial) {
        payload.u8(kIgnoreQualifyOffset, 1);
        putUtf8(payload, kIgnoreSerial, request.deviceSerial);
    }
    return message;
}

Message buildReverseClientRequest(bool add, const wxString& host, std::int32_t port)
{
    // For example, host "alpha" and port 80 give "alpha:80" plus its NUL, a 9-byte payload.
    return buildTextWithTerminator(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                                   wxString::Format("%s:%d", host, port));
}

Message buildToggleTuvori(bool on)
{
    const std::uint8_t value = on ? 1 : 0;
    // A single byte, 1 for on and 0 for off.
    return buildWithPayload(MSG_TOGGLE_TUVORI, {&value, 1});
}

Message buildPortPowerControl(std::uint32_t address, bool on)
{
    Message message = Message::allocate(kPortPowerPayload);
    message.setType(MSG_PORT_POWER_CONTROL);
    message.setDeviceAddress(address);
    // On or off goes out as a full 32-bit little-endian value of 1 or 0.
    message.payloadWriter().u32le(kPortPowerOnOffset, on ? 1 : 0);
    return message;
}

Message buildSendToGadget(std::uint32_t address, std::uint16_t targetConnectionId)
{
    Message message = Message::allocate(kSendToGadgetPayload);
    message.setType(MSG_SEND_TO_GADGET);
    message.setDeviceAddress(address);
    // The device's address travels in the header, and the connection that is to take it goes in
    // the 2-byte payload.
    message.payloadWriter().u16le(kSendToGadgetConnectionOffset, targetConnectionId);
    return message;
}

Message buildOpaque(std::uint8_t type, const std::vector<std::uint8_t>& data)
{
    // The bytes go out unchanged as the payload under the given type.
    return buildWithPayload(type, data);
}

bool supportsIgnoreDevice(const ServerVersion& version)
{
    // Inclusive: 2.4.3 qualifies and 2.4.2 does not.
    return versionTuple(version) >= std::make_tuple(2, 4, 3);
}

bool supportsServerRequest89(const ServerVersion& version)
{
    // Strict: 4.8.0 does not qualify and 4.8.1 does.
    return versionTuple(version) > std::make_tuple(4, 8, 0);
}

// --- News from the server ---------------------------------------------------------------

std::optional<DeviceEvent> parseDeviceState(const Message& message)
{
    const WireReader p = message.payloadReader();
    if (p.size() < minimumPayload(MSG_DEVICE_STATE))
        return std::nullopt;
    DeviceEvent device;
    device.idVendor = p.u16le(kStateVendorOffset);
    device.idProduct = p.u16le(kStateProductOffset);
    device.vendor = receivedUtf8Text(p.text(kStateVendorText));
    device.product = receivedUtf8Text(p.text(kStateProductText));
    device.address = p.u32le(kStateAddressOffset);
    // Bits outside kDeviceKnownStateBits are cleared, so unknown flags from a server never reach
    // the client.
    device.state = p.u8(kStateBitsOffset) & kDeviceKnownStateBits;
    p.copyTo(kStateBoundUuidOffset, device.boundConnectionUUID);
    p.copyTo(kStateBoundIpOffset, device.boundConnectionIp);
    device.nickname = receivedUtf8Text(p.text(kStateNickname));
    device.numConfigurations = p.u8(kStateNumConfigurationsOffset);
    device.numInterfacesInFirstConfiguration = p.u8(kStateNumInterfacesOffset);
    device.firstInterfaceClass = p.u8(kStateInterfaceClassOffset);
    device.firstInterfaceSubClass = p.u8(kStateInterfaceSubClassOffset);
    device.firstInterfaceProtocol = p.u8(kStateInterfaceProtocolOffset);
    // From here on, each field is read only if the payload reaches its end. A 226-byte payload
    // leaves every later field at its default.
    if (p.has(kStateClientId))
        device.clientId = receivedUtf8Text(p.text(kStateClientId));
    if (p.has(kStateBoundIp6))
        p.copyTo(kStateBoundIp6.offset, device.boundConnectionIp6);
    if (p.has(kStateDeviceSerial))
        device.deviceSerial = receivedUtf8Text(p.text(kStateDeviceSerial));
    if (p.has(kStateBoundHostname))
        device.boundClientHostname = receivedUtf8Text(p.text(kStateBoundHostname));
    if (p.has(kStateHideClientInfoOffset, 1))
        device.hideClientInfo = p.u8(kStateHideClientInfoOffset) != 0;
    // The numPorts byte at 538 ends the hub block, so a payload that holds it also holds every hub
    // and container field from 499 onward.
    if (p.has(kStateNumPortsOffset, 1)) {
        device.parentHubPort = p.u8(kStateParentHubPortOffset);
        device.parentHubAddress = p.u32le(kStateParentHubAddressOffset);
        p.copyTo(kStateParentHubContainerOffset, device.parentHubContainerID);
        device.parentHubContainerIDPrefix = p.u8(kStateParentHubPrefixOffset);
        p.copyTo(kStateContainerOffset, device.containerID);
        device.containerIDPrefix = p.u8(kStateContainerPrefixOffset);
        device.numPorts = p.u8(kStateNumPortsOffset);
    }
    if (p.has(kStateBoundTime))
        device.boundTime = receivedUtf8Text(p.text(kStateBoundTime));
    return device;
}

std::optional<ServerConfigChangedEvent> parseServerConfigChanged(const Message& message)
{
    const WireReader p = message.payloadReader();
    if (p.size() < minimumPayload(MSG_SERVER_CONFIG_CHANGED))
        return std::nullopt;
    ServerConfigChangedEvent config;
    config.serverName = receivedUtf8Text(p.text(kConfigServerName));
    // The name is decoded as UTF-8, while the serial is decoded in the locale's encoding.
    config.serverSerial = receivedLocaleText(p.text(kConfigSerial));
    // Needs at least 187 bytes. The two flags and the id are set together or not at all.
    if (p.has(kConfigTuvoriId)) {
        config.tuvoriAvailable = p.u8(kConfigTuvoriAvailableOffset) != 0;
        config.tuvoriEnabled = p.u8(kConfigTuvoriEnabledOffset) != 0;
        p.copyTo(kConfigTuvoriId.offset, config.tuvoriId);
    }
    // Needs at least 192 bytes. The pin at 187 and the authorized byte at 191 come as a pair.
    if (p.has(kConfigTuvoriAuthorizedOffset, 1)) {
        p.copyTo(kConfigTuvoriPinOffset, config.tuvoriPin);
        config.tuvoriAuthorized = p.u8(kConfigTuvoriAuthorizedOffset);
    }
    return config;
}

std::optional<std::int32_t> readResultCode(const Message& message)
{
    const WireReader p = message.payloadReader();
    const std::int32_t result = p.s32le(kResultOffset);
    // The read itself does no size check; the reader's ok() tells whether the 4 bytes fit, so a
    // payload under 4 bytes gives no value.
    return p.ok() ? std::optional(result) : std::nullopt;
}

std::optional<int> bindAckResult(std::int32_t resultCode)
{
    // Traced: 1 gives 0, -2 gives 2, -6 gives no value, and an unlisted code such as 5 or -4 gives
    // kOtherBindFailure.
    switch (resultCode) {
    case 1:
        return 0;
    case -1:
        return 1;
    case -2:
        return 2;
    case -3:
        return 3;
    case kBusyResultCode:
        return std::nullopt;
    case -7:
        return 6;
    case -8:
        return 7;
    case -9:
        return 8;
    default:
        return kOtherBindFailure;
    }
}

wxString readServerMessageText(const Message& message)
{
    const WireReader p = message.payloadReader();
    // The whole payload is the text, decoded in the locale's encoding. readServerText below takes
    // the same span as UTF-8.
    return receivedLocaleText(p.text(0, p.size()));
}

wxString readServerNoticeText(const Message& message)
{
    const WireReader p = message.payloadReader();
    // The text spans from offset 32 to the payload's end.
    return receivedLocaleText(p.text(kNoticeTextOffset, p.size()));
}

wxString readServerText(const Message& message)
{
    const WireReader p = message.payloadReader();
    return receivedUtf8Text(p.text(0, p.size()));
}

std::optional<std::int64_t> readAddressTime82(const Message& message)
{
    const WireReader p = message.payloadReader();
    const std::int64_t time = p.s64le(kAddressTimeOffset);
    return p.ok() ? std::optional(time) : std::nullopt;
}

std::optional<std::int64_t> readAddressTime86(const Message& message)
{
    const WireReader p = message.payloadReader();
    // The 32-bit value is sign-extended to 64 bits, so callers handle both time messages through
    // one type.
    const std::int64_t time = p.s32le(kAddressTimeOffset);
    return p.ok() ? std::optional(time) : std::nullopt;
}

std::optional<AvailableGadgets> readAvailableGadgets(const Message& message)
{
    const WireReader p = message.payloadReader();
    const std::int32_t count = p.s32le(kGadgetCountOffset);
    // The product is taken in 64 bits so a large count cannot wrap. The subtraction only runs once
    // ok() shows the payload holds the 4-byte count.
    if (!p.ok() || count < 0 || std::uint64_t(count) * kGadgetRecordSize > p.size() - kGadgetRecordsOffset)
        return std::nullopt;
    // Only count records are copied; any bytes after them are ignored.
    const std::span<const std::uint8_t> records = p.range(kGadgetRecordsOffset, std::size_t(count) * kGadgetRecordSize);
    return AvailableGadgets{count, std::vector<std::uint8_t>(records.begin(), records.end())};
}

std::vector<std::uint8_t> payloadBytes(const Message& message)
{
    // A copy of the entire payload, starting at offset 0.
    const std::span<const std::uint8_t> payload = message.payloadReader().rest(0);
    return std::vector<std::uint8_t>(payload.begin(), payload.end());
}

// --- Replies on their way to the device side --------------------------------------------

int rewriteUaspInterfaces(Message& controlReply, LogRateLimit& skippedInterfaces)
{
    const WireReader reply = controlReply.payloadReader();
    // A failed transfer, or a reply shorter than its 16-byte fixed part, carries no descriptors to
    // rewrite, so nothing is changed.
    if (reply.size() < kControlReplyDataOffset || reply.s32le(kControlReplyStatusOffset) < 0 ||
        !isConfigurationDescriptorReply(reply))
        return 0;
    // The walk reads the data part as its own reader, so index counts from the first descriptor
    // byte.
    const WireReader data = reply.sub(kControlReplyDataOffset, reply.u32le(kControlReplyDataLengthOffset));
    // The writer edits the reply in place; only a protocol byte ever changes, so offsets and
    // lengths stay valid.
    WireWriter writer = controlReply.payloadWriter();

    int changed = 0;
    std::size_t index = 0;
    // Each step needs at least the length and type bytes. Descriptors that are not interface
    // descriptors are skipped by their own length.
    while (data.has(index + kDescriptorTypeOffset, 1)) {
        const std::uint8_t descriptorLength = data.u8(index + kDescriptorLengthOffset);
        if (data.u8(index + kDescriptorTypeOffset) == kInterfaceDescriptor) {
            // An interface descriptor cut short by the data, or shorter than its fixed
            // fields, ends the walk: what follows cannot be trusted to be descriptors.
            if (!data.has(index + kInterfaceProtocolOffset, 1) || descriptorLength < kInterfaceDescriptorLength)
                break;
            if (data.u8(index + kInterfaceClassOffset) == kMassStorageClass &&
                data.u8(index + kInterfaceProtocolOffset) == kUaspProtocol) {
                QN_LOG_WITHIN(skippedInterfaces,
                              "Skipping UASP for device %u because server doesnt support it",
                              controlReply.deviceAddress());
                // For example, an interface descriptor at data index 9 has its protocol at reply
                // offset 16 + 9 + 7 = 32, and that byte becomes the bulk-only protocol.
                writer.u8(kControlReplyDataOffset + index + kInterfaceProtocolOffset, kBulkOnlyProtocol);
                ++changed;
            }
        }
        // A zero length would never advance the index, so the walk stops here.
        if (descriptorLength == 0)
            break;
        index += descriptorLength;
    }
    // The number of interfaces switched to bulk-only; 0 when the reply was left alone.
    return changed;
}

bool convertPackedIsoAck(Message& message)
{
    const WireReader packed = message.payloadReader();
    // The reader reports through ok() whether the 4-byte status fit.
    const std::int32_t dataBytes = packed.s32le(kIsoStatusOffset);
    if (!packed.ok())
        return false;
    if (dataBytes < 0) {
        // Only the type changes; the payload is kept as received.
        message.setType(MSG_ISO_TRANSFER_ACK); // a failure carries nothing to unpack
        return true;
    }
    const std::size_t length = packed.size();
    // Taken in 64 bits so that a large count cannot wrap. The packed layout is the fixed part,
    // then the descriptors, then exactly D data bytes.
    if (std::uint64_t(kIsoAckFixedLength) + std::uint64_t(dataBytes) > length)
        return false;
    const std::size_t descriptorBytes = length - kIsoAckFixedLength - std::size_t(dataBytes);
    // Whatever the data does not cover must be whole 12-byte descriptors, otherwise the packet
    // count is unknown.
    if (descriptorBytes % kIsoDescriptorSize != 0)
        return false;
    const std::size_t packets = descriptorBytes / kIsoDescriptorSize;
    const WireReader descriptors = packed.sub(kIsoAckFixedLength, descriptorBytes);
    auto descriptorField = [&](std::size_t packet, std::size_t field) {
        return descriptors.u32le(packet * kIsoDescriptorSize + field);
    };

    std::uint64_t slotBytes = 0;
    std::uint64_t actualBytes = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint32_t slot = descriptorField(i, kIsoDescriptorLengthOffset);
        const std::uint32_t actual = descriptorField(i, kIsoDescriptorActualOffset);
        // A packet longer than its slot would spill into the next slot, so the message is refused.
        if (actual > slot)
            return false;
        slotBytes += slot;
        actualBytes += actual;
    }
    const std::uint64_t convertedPayload = std::uint64_t(kIsoAckFixedLength) + descriptorBytes + slotBytes;
    // Every data byte must belong to exactly one packet, and the unpacked frame must still fit
    // within a frame.
    if (actualBytes != std::uint64_t(dataBytes) || wire::headerSize + convertedPayload > wire::frameLimit)
        return false;

    // A fresh zero-filled buffer: the slots are at least as large as the packed data, and
    // the bytes of a slot beyond its packet are zero rather than left over.
    Message converted = Message::allocate(static_cast<std::uint32_t>(convertedPayload));
    // Only the header bytes before the payload-length field are copied, so the new buffer's length
    // stays as allocated.
    converted.headerWriter().range(0, message.header().range(0, wire::payloadLengthOffset));
    WireWriter out = converted.payloadWriter();
    const std::size_t dataOffset = kIsoAckFixedLength + descriptorBytes;
    // The status, the unread bytes and the descriptors keep their places unchanged.
    out.range(0, packed.range(0, dataOffset));
    std::size_t from = dataOffset;
    std::size_t to = dataOffset;
    // For example, slots of 100 and 100 with actual 60 and 40 (D = 100): packet 0 goes from 36 to
    // 36, and packet 1 from 96 to 136, giving a 236-byte payload.
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint32_t actual = descriptorField(i, kIsoDescriptorActualOffset);
        out.range(to, packed.range(from, actual));
        from += actual;
        to += descriptorField(i, kIsoDescriptorLengthOffset);
    }
    // Set after the header copy, which brought over the packed type.
    converted.setType(MSG_ISO_TRANSFER_ACK);
    // The caller's message is replaced only on success; each earlier false return leaves it
    // untouched.
    message = std::move(converted);
    return true;
}

} // namespace protocol
