#include "qngadget/ProtocolMessages.h"

#include <mbedtls/md5.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <wx/log.h>
#include <wx/strconv.h>

#include "qngadget/MessageTypes.h"

namespace protocol {

namespace {

constexpr std::size_t kDigestHexLength = 32;
constexpr std::uint32_t kNicknamePayload = 200;
constexpr std::size_t kNicknameField = 64;
constexpr std::size_t kNicknameSerialField = 128;
constexpr std::uint32_t kIgnorePayload = 133;
constexpr std::size_t kIgnoreSerialField = 128;
constexpr std::uint32_t kDeviceStateFixedLength = 226;
constexpr std::uint32_t kConfigChangedFixedLength = 169;
constexpr std::uint32_t kNoticeTextOffset = 32;
constexpr std::uint32_t kGadgetRecordSize = 130;
constexpr int kBusyResultCode = -6;
constexpr int kOtherBindFailure = 4;

// Control reply: setup packet, status, data length, data.
constexpr std::uint32_t kControlReplyStatusOffset = 8;
constexpr std::uint32_t kControlReplyDataLengthOffset = 12;
constexpr std::uint32_t kControlReplyDataOffset = 16;
constexpr std::uint8_t kDeviceToHostStandard = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kConfigurationDescriptor = 2;
constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kInterfaceDescriptorLength = 9;
constexpr std::uint8_t kMassStorageClass = 8;
constexpr std::uint8_t kUaspProtocol = 0x62;
constexpr std::uint8_t kBulkOnlyProtocol = 0x50;

// Isochronous completion: status (the data byte count D when packed), 8 unread bytes, then
// the packet descriptors of 12 bytes each.
constexpr std::uint32_t kIsoAckFixedLength = 12;
constexpr std::uint32_t kIsoDescriptorSize = 12;

// What the message really holds past its header; the header's length field alone is not
// trusted.
std::uint32_t receivedPayloadLength(const Message& message)
{
    if (message.size() < wire::headerSize)
        return 0;
    return std::min(message.payloadLength(), message.size() - wire::headerSize);
}

std::uint16_t readLE16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

void writeLE16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

std::int32_t readS32(const std::uint8_t* bytes)
{
    return static_cast<std::int32_t>(wire::readLE32(bytes));
}

std::int64_t readS64(const std::uint8_t* bytes)
{
    const std::uint64_t low = wire::readLE32(bytes);
    const std::uint64_t high = wire::readLE32(bytes + 4);
    return static_cast<std::int64_t>(high << 32 | low);
}

std::size_t textLength(const std::uint8_t* field, std::size_t size)
{
    return static_cast<std::size_t>(std::find(field, field + size, 0) - field);
}

// A received UTF-8 text: up to its first NUL, never past its field.
wxString utf8Field(const std::uint8_t* field, std::size_t size)
{
    return wxString::FromUTF8(reinterpret_cast<const char*>(field), textLength(field, size));
}

// A received text in the locale's multibyte encoding, bounded the same way.
wxString localeField(const std::uint8_t* field, std::size_t size)
{
    return wxString(reinterpret_cast<const char*>(field), wxConvLibc, textLength(field, size));
}

template <std::size_t N>
void copyField(std::array<std::uint8_t, N>& to, const std::uint8_t* from)
{
    std::copy(from, from + N, to.begin());
}

// The longest prefix of at most `maxBytes` bytes that does not split a character, so that
// a cut text stays valid UTF-8 for the server.
std::size_t utf8PrefixLength(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    std::size_t length = maxBytes;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

void putUtf8(std::uint8_t* field, const wxString& text, std::size_t maxBytes)
{
    const std::string utf8 = text.utf8_string();
    std::memcpy(field, utf8.data(), utf8PrefixLength(utf8, maxBytes));
}

// The text as UTF-8 in a buffer of our own that can be wiped (the framework's conversions
// leave temporary copies behind); empty when the text cannot be converted.
std::vector<char> ownedUtf8(const wxString& text)
{
    const wxMBConvUTF8 converter;
    const wxWX2WCbuf wide = text.wc_str();
    const std::size_t size = converter.FromWChar(nullptr, 0, wide, text.length());
    if (size == wxCONV_FAILED)
        return {};
    std::vector<char> utf8(size);
    converter.FromWChar(utf8.data(), utf8.size(), wide, text.length());
    return utf8;
}

Message buildWithPayload(std::uint8_t type, const void* bytes, std::size_t size)
{
    Message message = Message::allocate(static_cast<std::uint32_t>(size));
    message.setType(type);
    if (size != 0)
        std::memcpy(message.payload(), bytes, size);
    return message;
}

void putDigestHex(std::uint8_t* out, const unsigned char (&digest)[16])
{
    static const char hexDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(hexDigits[digest[i] >> 4]);
        out[2 * i + 1] = static_cast<std::uint8_t>(hexDigits[digest[i] & 0x0F]);
    }
}

auto versionTuple(const ServerVersion& version)
{
    return std::make_tuple(version.major, version.minor, version.revision);
}

bool isConfigurationDescriptorReply(const std::uint8_t* setup)
{
    return setup[0] == kDeviceToHostStandard && setup[1] == kGetDescriptor && setup[3] == kConfigurationDescriptor;
}

} // namespace

// --- Requests to the server -------------------------------------------------------------

Message buildHeaderOnly(std::uint8_t type, std::uint32_t address)
{
    Message message = Message::allocate(0);
    message.setType(type);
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
    const char* backslash = size != 0 ? static_cast<const char*>(std::memchr(bytes, '\\', size)) : nullptr;
    const std::size_t userLength = backslash ? static_cast<std::size_t>(backslash - bytes) : 0;
    const char* password = backslash ? backslash + 1 : bytes;
    const std::size_t passwordLength = size - static_cast<std::size_t>(password - bytes);

    unsigned char digest[16] = {};
    // A software MD5 cannot fail; a digest of zeros would only be refused by the server.
    (void)mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(password), passwordLength, digest);

    Message message = Message::allocate(static_cast<std::uint32_t>(kDigestHexLength + userLength));
    message.setType(MSG_USE_DEVICE_WITH_PASSWORD);
    message.setDeviceAddress(address);
    putDigestHex(message.payload(), digest);
    if (userLength != 0)
        std::memcpy(message.payload() + kDigestHexLength, bytes, userLength);

    mbedtls_platform_zeroize(digest, sizeof digest);
    if (!utf8.empty())
        mbedtls_platform_zeroize(utf8.data(), utf8.size());
    return message;
}

Message buildRenameServer(const wxString& newName)
{
    const std::string utf8 = newName.utf8_string();
    return buildWithPayload(MSG_RENAME_SERVER, utf8.data(), utf8.size());
}

Message buildSetDeviceNickname(const SetDeviceNicknamePayload& request)
{
    Message message = Message::allocate(kNicknamePayload);
    message.setType(MSG_SET_DEVICE_NICKNAME);
    std::uint8_t* payload = message.payload();
    writeLE16(payload, request.idVendor);
    writeLE16(payload + 2, request.idProduct);
    wire::writeLE32(payload + 4, request.address);
    putUtf8(payload + 8, request.nickname, kNicknameField - 1);
    if (!request.deviceSerial.empty())
        putUtf8(payload + 8 + kNicknameField, request.deviceSerial, kNicknameSerialField - 1);
    return message;
}

Message buildTextWithTerminator(std::uint8_t type, const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    return buildWithPayload(type, utf8.c_str(), utf8.size() + 1);
}

Message buildIgnoreDevice(const IgnoreDevicePayload& request)
{
    Message message = Message::allocate(kIgnorePayload);
    message.setType(MSG_IGNORE_DEVICE);
    std::uint8_t* payload = message.payload();
    writeLE16(payload, request.idVendor);
    writeLE16(payload + 2, request.idProduct);
    if (request.qualifyBySerial) {
        payload[4] = 1;
        putUtf8(payload + 5, request.deviceSerial, kIgnoreSerialField - 1);
    }
    return message;
}

Message buildReverseClientRequest(bool add, const wxString& host, std::int32_t port)
{
    return buildTextWithTerminator(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT,
                                   wxString::Format("%s:%d", host, port));
}

Message buildToggleTuvori(bool on)
{
    const std::uint8_t value = on ? 1 : 0;
    return buildWithPayload(MSG_TOGGLE_TUVORI, &value, 1);
}

Message buildPortPowerControl(std::uint32_t address, bool on)
{
    Message message = Message::allocate(4);
    message.setType(MSG_PORT_POWER_CONTROL);
    message.setDeviceAddress(address);
    wire::writeLE32(message.payload(), on ? 1 : 0);
    return message;
}

Message buildSendToGadget(std::uint32_t address, std::uint16_t targetConnectionId)
{
    Message message = Message::allocate(2);
    message.setType(MSG_SEND_TO_GADGET);
    message.setDeviceAddress(address);
    writeLE16(message.payload(), targetConnectionId);
    return message;
}

Message buildOpaque(std::uint8_t type, const std::vector<std::uint8_t>& data)
{
    return buildWithPayload(type, data.data(), data.size());
}

bool supportsIgnoreDevice(const ServerVersion& version)
{
    return versionTuple(version) >= std::make_tuple(2, 4, 3);
}

bool supportsServerRequest89(const ServerVersion& version)
{
    return versionTuple(version) > std::make_tuple(4, 8, 0);
}

// --- News from the server ---------------------------------------------------------------

std::optional<DeviceEvent> parseDeviceState(const Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length < kDeviceStateFixedLength)
        return std::nullopt;
    const std::uint8_t* p = message.payload();
    DeviceEvent device;
    device.idVendor = readLE16(p);
    device.idProduct = readLE16(p + 2);
    device.vendor = utf8Field(p + 4, 64);
    device.product = utf8Field(p + 68, 64);
    device.address = wire::readLE32(p + 132);
    device.state = p[136] & 0x03; // offered and bound; the server's other bits mean nothing here
    copyField(device.boundConnectionUUID, p + 137);
    copyField(device.boundConnectionIp, p + 153);
    device.nickname = utf8Field(p + 157, 64);
    device.numConfigurations = p[221];
    device.numInterfacesInFirstConfiguration = p[222];
    device.firstInterfaceClass = p[223];
    device.firstInterfaceSubClass = p[224];
    device.firstInterfaceProtocol = p[225];
    if (length > 289)
        device.clientId = utf8Field(p + 226, 64);
    if (length > 305)
        copyField(device.boundConnectionIp6, p + 290);
    if (length > 433)
        device.deviceSerial = utf8Field(p + 306, 128);
    if (length > 497)
        device.boundClientHostname = utf8Field(p + 434, 64);
    if (length > 498)
        device.hideClientInfo = p[498] != 0;
    if (length > 538) {
        device.parentHubPort = p[499];
        device.parentHubAddress = wire::readLE32(p + 500);
        copyField(device.parentHubContainerID, p + 504);
        device.parentHubContainerIDPrefix = p[520];
        copyField(device.containerID, p + 521);
        device.containerIDPrefix = p[537];
        device.numPorts = p[538];
    }
    if (length > 570)
        device.boundTime = utf8Field(p + 539, 32);
    return device;
}

std::optional<ServerConfigChangedEvent> parseServerConfigChanged(const Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length < kConfigChangedFixedLength)
        return std::nullopt;
    const std::uint8_t* p = message.payload();
    ServerConfigChangedEvent config;
    config.serverName = utf8Field(p, 128);
    config.serverSerial = localeField(p + 128, 37);
    if (length > 186) {
        config.tuvoriAvailable = p[169] != 0;
        config.tuvoriEnabled = p[170] != 0;
        copyField(config.tuvoriId, p + 171);
    }
    if (length > 191) {
        copyField(config.tuvoriPin, p + 187);
        config.tuvoriAuthorized = p[191];
    }
    return config;
}

std::optional<std::int32_t> readResultCode(const Message& message)
{
    if (receivedPayloadLength(message) < 4)
        return std::nullopt;
    return readS32(message.payload());
}

std::optional<int> bindAckResult(std::int32_t resultCode)
{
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
    return localeField(message.payload(), receivedPayloadLength(message));
}

wxString readServerNoticeText(const Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length <= kNoticeTextOffset)
        return wxString();
    return localeField(message.payload() + kNoticeTextOffset, length - kNoticeTextOffset);
}

wxString readServerText(const Message& message)
{
    return utf8Field(message.payload(), receivedPayloadLength(message));
}

std::optional<std::int64_t> readAddressTime82(const Message& message)
{
    if (receivedPayloadLength(message) < 8)
        return std::nullopt;
    return readS64(message.payload());
}

std::optional<std::int64_t> readAddressTime86(const Message& message)
{
    if (receivedPayloadLength(message) < 4)
        return std::nullopt;
    return readS32(message.payload());
}

std::optional<AvailableGadgets> readAvailableGadgets(const Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length < 4)
        return std::nullopt;
    const std::int32_t count = readS32(message.payload());
    if (count < 0 || 4 + std::uint64_t(count) * kGadgetRecordSize > length)
        return std::nullopt;
    const std::uint8_t* records = message.payload() + 4;
    return AvailableGadgets{count, std::vector<std::uint8_t>(records, records + std::size_t(count) * kGadgetRecordSize)};
}

std::vector<std::uint8_t> payloadBytes(const Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length == 0)
        return {};
    return std::vector<std::uint8_t>(message.payload(), message.payload() + length);
}

// --- Replies on their way to the device side --------------------------------------------

int rewriteUaspInterfaces(Message& controlReply)
{
    const std::uint32_t length = receivedPayloadLength(controlReply);
    if (length < kControlReplyDataOffset)
        return 0;
    std::uint8_t* p = controlReply.payload();
    if (readS32(p + kControlReplyStatusOffset) < 0 || !isConfigurationDescriptorReply(p))
        return 0;
    const std::size_t dataLength =
        std::min<std::size_t>(wire::readLE32(p + kControlReplyDataLengthOffset), length - kControlReplyDataOffset);
    std::uint8_t* data = p + kControlReplyDataOffset;

    int changed = 0;
    std::size_t index = 0;
    while (index + 1 < dataLength) {
        const std::uint8_t descriptorLength = data[index];
        if (data[index + 1] == kInterfaceDescriptor) {
            // An interface descriptor cut short by the data, or shorter than its fixed
            // fields, ends the walk: what follows cannot be trusted to be descriptors.
            if (index + 7 >= dataLength || descriptorLength < kInterfaceDescriptorLength)
                break;
            if (data[index + 5] == kMassStorageClass && data[index + 7] == kUaspProtocol) {
                wxLogMessage("Skipping UASP for device %u because server doesnt support it",
                             controlReply.deviceAddress());
                data[index + 7] = kBulkOnlyProtocol;
                ++changed;
            }
        }
        if (descriptorLength == 0)
            break;
        index += descriptorLength;
    }
    return changed;
}

bool convertPackedIsoAck(Message& message)
{
    const std::uint32_t length = receivedPayloadLength(message);
    if (length < 4)
        return false;
    const std::int32_t dataBytes = readS32(message.payload());
    if (dataBytes < 0) {
        message.setType(MSG_ISO_TRANSFER_ACK); // a failure carries nothing to unpack
        return true;
    }
    if (std::uint64_t(kIsoAckFixedLength) + std::uint64_t(dataBytes) > length)
        return false;
    const std::uint32_t descriptorBytes = length - kIsoAckFixedLength - std::uint32_t(dataBytes);
    if (descriptorBytes % kIsoDescriptorSize != 0)
        return false;
    const std::uint32_t packets = descriptorBytes / kIsoDescriptorSize;
    const std::uint8_t* descriptors = message.payload() + kIsoAckFixedLength;

    std::uint64_t slotBytes = 0;
    std::uint64_t actualBytes = 0;
    for (std::uint32_t i = 0; i < packets; ++i) {
        const std::uint32_t slot = wire::readLE32(descriptors + i * kIsoDescriptorSize);
        const std::uint32_t actual = wire::readLE32(descriptors + i * kIsoDescriptorSize + 4);
        if (actual > slot)
            return false;
        slotBytes += slot;
        actualBytes += actual;
    }
    const std::uint64_t convertedPayload = std::uint64_t(kIsoAckFixedLength) + descriptorBytes + slotBytes;
    if (actualBytes != std::uint64_t(dataBytes) || wire::headerSize + convertedPayload > wire::frameLimit)
        return false;

    // A fresh zero-filled buffer: the slots are at least as large as the packed data, and
    // the bytes of a slot beyond its packet are zero rather than left over.
    Message converted = Message::allocate(static_cast<std::uint32_t>(convertedPayload));
    const std::uint32_t prefix = wire::headerSize + kIsoAckFixedLength + descriptorBytes;
    std::memcpy(converted.data(), message.data(), wire::payloadLengthOffset);
    std::memcpy(converted.payload(), message.payload(), prefix - wire::headerSize);
    const std::uint8_t* from = message.data() + prefix;
    std::uint8_t* to = converted.data() + prefix;
    for (std::uint32_t i = 0; i < packets; ++i) {
        const std::uint32_t slot = wire::readLE32(descriptors + i * kIsoDescriptorSize);
        const std::uint32_t actual = wire::readLE32(descriptors + i * kIsoDescriptorSize + 4);
        std::memcpy(to, from, actual);
        from += actual;
        to += slot;
    }
    converted.setType(MSG_ISO_TRANSFER_ACK);
    message = std::move(converted);
    return true;
}

} // namespace protocol
