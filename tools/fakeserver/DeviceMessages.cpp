/*
 * Builds the server's device and server messages by writing payload fields at fixed byte offsets
 * with the Message.h writers and wrapping the payload with makeMessage. A message about one device
 * also gets the device address written into its header through withAddress. Device-state and
 * configuration-changed payloads are written at full length and then resized to the length the
 * fields ask for, so tests can imitate servers that send shorter payloads.
 */
#include "fakeserver/DeviceMessages.h"

#include <algorithm>
#include <vector>

namespace fakeserver {

namespace {

constexpr std::size_t kNoticeSkippedBytes = 32;

using Payload = std::vector<std::uint8_t>;

Message withAddress(Message message, std::uint32_t address)
{
    // The address sits in the message header at kDeviceAddressOffset, not in the payload, so it is
    // written after makeMessage has built the message.
    writeU32(message.bytes, kDeviceAddressOffset, address);
    return message;
}

// A message whose payload is one signed result code.
Message resultMessage(std::uint8_t type, std::uint32_t address, std::int32_t result)
{
    Payload payload(4, 0);
    // The signed result is stored as its two's-complement bit pattern, so -1 is sent as
    // 0xFFFFFFFF.
    writeU32(payload, 0, static_cast<std::uint32_t>(result));
    return withAddress(makeMessage(type, payload), address);
}

Message textMessage(std::uint8_t type, std::size_t skipped, const std::string& text)
{
    // The extra byte past the text stays zero and is the terminating NUL. For a notice, the
    // skipped bytes before the text also stay zero.
    Payload payload(skipped + text.size() + 1, 0);
    writeText(payload, skipped, text.size(), text);
    return makeMessage(type, payload);
}

// A payload laid out at its full length, then cut or padded to the length asked for.
Payload sizedPayload(std::uint32_t fullLength, std::uint32_t length)
{
    // The buffer is never shorter than the full length, so every fixed-offset write stays in
    // bounds. For example, full 571 and asked 100 gives 571 bytes, later cut to 100; asked 600
    // gives 600 bytes, with 29 trailing zeros.
    return Payload(std::max(fullLength, length), 0);
}

}  // namespace

Message buildDeviceState(const DeviceStateFields& fields)
{
    Payload payload = sizedPayload(kFullDeviceStatePayloadLength, fields.payloadLength);
    writeU16(payload, 0, fields.idVendor);
    writeU16(payload, 2, fields.idProduct);
    writeText(payload, 4, 64, fields.vendor);
    writeText(payload, 68, 64, fields.product);
    writeU32(payload, 132, fields.address);
    payload[136] = fields.state;
    writeBytes(payload, 137, fields.boundConnectionUuid);
    writeBytes(payload, 153, fields.boundConnectionIp);
    writeText(payload, 157, 64, fields.nickname);
    payload[221] = fields.numConfigurations;
    payload[222] = fields.numInterfacesInFirstConfiguration;
    payload[223] = fields.firstInterfaceClass;
    payload[224] = fields.firstInterfaceSubClass;
    payload[225] = fields.firstInterfaceProtocol;
    writeText(payload, 226, 64, fields.clientId);
    writeBytes(payload, 290, fields.boundConnectionIp6);
    writeText(payload, 306, 128, fields.deviceSerial);
    writeText(payload, 434, 64, fields.boundClientHostName);
    payload[498] = fields.hideClientInfo ? 1 : 0;
    payload[499] = fields.parentHubPort;
    writeU32(payload, 500, fields.parentHubAddress);
    writeBytes(payload, 504, fields.parentHubContainerId);
    payload[520] = fields.parentHubContainerIdPrefix;
    writeBytes(payload, 521, fields.containerId);
    payload[537] = fields.containerIdPrefix;
    payload[538] = fields.numPorts;
    writeText(payload, 539, 32, fields.boundTime);
    // Cutting after every field is written drops whatever lies beyond the asked length, including
    // fields that were only partly inside it.
    payload.resize(fields.payloadLength);
    return makeMessage(kDeviceState, payload);
}

Message buildConfigChanged(const ConfigChangedFields& fields)
{
    Payload payload = sizedPayload(kFullConfigChangedPayloadLength, fields.payloadLength);
    writeText(payload, 0, 128, fields.name);
    writeText(payload, 128, 37, fields.serial);
    payload[169] = fields.rendezvousAvailable ? 1 : 0;
    payload[170] = fields.rendezvousEnabled ? 1 : 0;
    writeBytes(payload, 171, fields.rendezvousId);
    writeBytes(payload, 187, fields.rendezvousPin);
    payload[191] = fields.rendezvousAuthorized;
    payload.resize(fields.payloadLength);
    return makeMessage(kServerConfigChanged, payload);
}

Message buildBindAck(std::uint32_t address, std::int32_t result, std::uint8_t speed,
                     std::span<const std::uint8_t> descriptors)
{
    // The payload is four bytes of result, one byte of speed, then the descriptors as given. A
    // refusal with the default empty span is exactly 5 bytes.
    Payload payload(5 + descriptors.size(), 0);
    writeU32(payload, 0, static_cast<std::uint32_t>(result));
    payload[4] = speed;
    writeBytes(payload, 5, descriptors);
    return withAddress(makeMessage(kBindAck, payload), address);
}

Message buildUnbind(std::uint32_t address, std::int32_t result)
{
    return resultMessage(kUnbindDevice, address, result);
}

Message buildEmptyForDevice(std::uint8_t type, std::uint32_t address)
{
    return withAddress(makeMessage(type), address);
}

Message buildPortPowerAck(std::uint32_t address, std::int32_t result)
{
    return resultMessage(kPortPowerControlAck, address, result);
}

Message buildServerMessage(const std::string& text)
{
    return textMessage(kServerMessage, 0, text);
}

Message buildServerNotice(const std::string& text)
{
    return textMessage(kServerNotice, kNoticeSkippedBytes, text);
}

Message buildReverseClientList(const std::string& list)
{
    return textMessage(kListReverseClientsAck, 0, list);
}

}  // namespace fakeserver
