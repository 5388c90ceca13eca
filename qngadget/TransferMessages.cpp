#include "qngadget/TransferMessages.h"

#include <algorithm>

#include "qngadget/MessageTypes.h"

namespace transfer {

namespace {

constexpr std::size_t kRequestWordOffset = 5;
constexpr std::size_t kEndpointTagOffset = 9;

// Request layouts, from the start of the message.
constexpr std::size_t kControlSetupOffset = 41;
constexpr std::size_t kControlDataOffset = 49;
constexpr std::uint32_t kControlFixedPayload = 16;
constexpr std::size_t kBulkEndpointOffset = 33;
constexpr std::size_t kBulkKindOffset = 38;
constexpr std::size_t kBulkLengthOffset = 42;
constexpr std::size_t kBulkDataOffset = 46;
constexpr std::uint32_t kBulkFixedPayload = 13;
constexpr std::uint32_t kClearHaltPayload = 4;
constexpr std::size_t kIsoEndpointOffset = 33;
constexpr std::size_t kIsoTotalOffset = 38;
constexpr std::size_t kIsoCountOffset = 46;
constexpr std::size_t kIsoRequestDescriptorsOffset = 50;
constexpr std::size_t kIsoRequestDataOffset = 170;
constexpr std::uint32_t kIsoFixedPayload = 137;
constexpr std::size_t kIsoDescriptorSize = 12;

// Reply layouts.
constexpr std::size_t kStatusOffset = 33;
constexpr std::size_t kControlReplySetupOffset = 33;
constexpr std::size_t kControlReplyStatusOffset = 41;
constexpr std::size_t kControlReplyLengthOffset = 45;
constexpr std::size_t kControlReplyDataOffset = 49;
constexpr std::size_t kBulkReplyDataOffset = 37;
constexpr std::size_t kIsoReplyDescriptorsOffset = 45;
constexpr std::size_t kIsoReplyDataOffset = kIsoReplyDescriptorsOffset + kIsoPackets * kIsoDescriptorSize;

void writeLE16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t readLE16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::int32_t readS32(const Message& message, std::size_t offset)
{
    return static_cast<std::int32_t>(wire::readLE32(message.data() + offset));
}

void writeS32(Message& message, std::size_t offset, std::int32_t value)
{
    wire::writeLE32(message.data() + offset, static_cast<std::uint32_t>(value));
}

Message allocateRequest(std::uint8_t type, const EndpointContext& endpoint, bool in, std::uint32_t payloadLength)
{
    Message message = Message::allocate(payloadLength);
    message.setType(type);
    wire::writeLE32(message.data() + kRequestWordOffset, in ? 1 : 0);
    wire::writeLE32(message.data() + kEndpointTagOffset, endpoint.handle);
    message.setDeviceAddress(endpoint.deviceAddress);
    return message;
}

bool isIn(const Message& message)
{
    return wire::readLE32(message.data() + kRequestWordOffset) != 0;
}

std::uint32_t handleOf(const Message& message)
{
    return wire::readLE32(message.data() + kEndpointTagOffset);
}

struct IsoDescriptor {
    std::uint32_t length;
    std::uint32_t actualLength;
};

IsoDescriptor isoDescriptor(const Message& message, std::size_t index)
{
    const std::uint8_t* descriptor = message.data() + kIsoReplyDescriptorsOffset + index * kIsoDescriptorSize;
    return {wire::readLE32(descriptor), wire::readLE32(descriptor + 4)};
}

// Where each packet's data starts in the data area: at its slot, or back to back.
std::vector<IsoPacketData> isoPackets(const Message& message)
{
    const std::size_t area = message.size() - kIsoReplyDataOffset;
    std::uint64_t slotTotal = 0;
    for (std::size_t i = 0; i < kIsoPackets; ++i)
        slotTotal += isoDescriptor(message, i).length;
    const bool bySlot = area >= slotTotal;
    std::vector<IsoPacketData> packets;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < kIsoPackets; ++i) {
        const IsoDescriptor descriptor = isoDescriptor(message, i);
        const std::uint32_t length = bySlot ? std::min(descriptor.actualLength, descriptor.length)
                                            : descriptor.actualLength;
        if (start + length > area)
            break;
        packets.push_back({message.data() + kIsoReplyDataOffset + start, length});
        start += bySlot ? descriptor.length : descriptor.actualLength;
    }
    return packets;
}

} // namespace

SetupPacket SetupPacket::fromBytes(const std::uint8_t* bytes)
{
    return {bytes[0], bytes[1], readLE16(bytes + 2), readLE16(bytes + 4), readLE16(bytes + 6)};
}

void SetupPacket::toBytes(std::uint8_t* bytes) const
{
    bytes[0] = bmRequestType;
    bytes[1] = bRequest;
    writeLE16(bytes + 2, wValue);
    writeLE16(bytes + 4, wIndex);
    writeLE16(bytes + 6, wLength);
}

Message buildControlTransfer(std::uint32_t deviceAddress, const SetupPacket& setup, const std::uint8_t* data,
                             std::uint32_t length)
{
    Message message = Message::allocate(kControlFixedPayload + length);
    message.setType(MSG_CONTROL_TRANSFER);
    message.setDeviceAddress(deviceAddress);
    setup.toBytes(message.data() + kControlSetupOffset);
    if (length > 0)
        std::copy_n(data, length, message.data() + kControlDataOffset);
    return message;
}

Message buildBulkIntInRequest(const EndpointContext& endpoint, std::uint32_t kind, std::uint32_t length)
{
    Message message = allocateRequest(MSG_BULK_INT_TRANSFER, endpoint, true, kBulkFixedPayload);
    wire::writeLE32(message.data() + kBulkEndpointOffset, endpoint.endpointAddress);
    wire::writeLE32(message.data() + kBulkKindOffset, kind);
    wire::writeLE32(message.data() + kBulkLengthOffset, length);
    return message;
}

Message buildBulkIntOut(const EndpointContext& endpoint, std::uint32_t kind, const std::uint8_t* data,
                        std::uint32_t length)
{
    Message message = allocateRequest(MSG_BULK_INT_TRANSFER, endpoint, false, kBulkFixedPayload + length);
    wire::writeLE32(message.data() + kBulkEndpointOffset, endpoint.endpointAddress);
    wire::writeLE32(message.data() + kBulkKindOffset, kind);
    wire::writeLE32(message.data() + kBulkLengthOffset, length);
    if (length > 0)
        std::copy_n(data, length, message.data() + kBulkDataOffset);
    return message;
}

Message buildClearHalt(const EndpointContext& endpoint)
{
    Message message = allocateRequest(MSG_CLEAR_HALT, endpoint, false, kClearHaltPayload);
    wire::writeLE32(message.data() + kBulkEndpointOffset, endpoint.endpointAddress);
    return message;
}

Message buildResetDevice(std::uint32_t deviceAddress)
{
    Message message = Message::allocate(0);
    message.setType(MSG_RESET_DEVICE);
    message.setDeviceAddress(deviceAddress);
    return message;
}

Message buildIsoInRequest(const EndpointContext& endpoint, std::uint32_t packetSize)
{
    Message message = allocateRequest(MSG_ISO_TRANSFER, endpoint, true, kIsoFixedPayload);
    wire::writeLE32(message.data() + kIsoEndpointOffset, endpoint.endpointAddress);
    wire::writeLE32(message.data() + kIsoTotalOffset, kIsoPackets * packetSize);
    wire::writeLE32(message.data() + kIsoCountOffset, kIsoPackets);
    for (std::size_t i = 0; i < kIsoPackets; ++i)
        wire::writeLE32(message.data() + kIsoRequestDescriptorsOffset + i * kIsoDescriptorSize, packetSize);
    return message;
}

Message buildIsoOut(const EndpointContext& endpoint, const std::vector<std::vector<std::uint8_t>>& packets)
{
    const std::size_t count = std::min<std::size_t>(packets.size(), kIsoPackets);
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += static_cast<std::uint32_t>(packets[i].size());
    Message message = allocateRequest(MSG_ISO_TRANSFER, endpoint, false, kIsoFixedPayload + total);
    wire::writeLE32(message.data() + kIsoEndpointOffset, endpoint.endpointAddress);
    wire::writeLE32(message.data() + kIsoTotalOffset, total);
    wire::writeLE32(message.data() + kIsoCountOffset, kIsoPackets);
    std::uint8_t* out = message.data() + kIsoRequestDataOffset;
    // The request always describes ten packets; those not given go as empty ones.
    for (std::size_t i = 0; i < kIsoPackets; ++i) {
        const std::size_t offset = kIsoRequestDescriptorsOffset + i * kIsoDescriptorSize;
        const auto length = i < count ? static_cast<std::uint32_t>(packets[i].size()) : 0;
        wire::writeLE32(message.data() + offset, length);
        wire::writeLE32(message.data() + offset + 4, length);
        if (length == 0)
            writeS32(message, offset + 8, kIsoEmptyPacketStatus);
        else
            out = std::copy(packets[i].begin(), packets[i].end(), out);
    }
    return message;
}

std::optional<ControlReply> readControlReply(const Message& message)
{
    if (message.size() < kControlReplyDataOffset)
        return std::nullopt;
    ControlReply reply;
    reply.setup = SetupPacket::fromBytes(message.data() + kControlReplySetupOffset);
    reply.status = readS32(message, kControlReplyStatusOffset);
    reply.data = message.data() + kControlReplyDataOffset;
    reply.dataLength = std::min<std::uint32_t>(wire::readLE32(message.data() + kControlReplyLengthOffset),
                                               message.size() - kControlReplyDataOffset);
    return reply;
}

std::optional<BulkIntReply> readBulkIntReply(const Message& message)
{
    if (message.size() < kBulkReplyDataOffset)
        return std::nullopt;
    BulkIntReply reply;
    reply.in = isIn(message);
    reply.handle = handleOf(message);
    reply.status = readS32(message, kStatusOffset);
    reply.data = message.data() + kBulkReplyDataOffset;
    if (reply.status > 0)
        reply.dataLength = std::min<std::uint32_t>(static_cast<std::uint32_t>(reply.status),
                                                   message.size() - kBulkReplyDataOffset);
    return reply;
}

std::optional<ClearHaltReply> readClearHaltReply(const Message& message)
{
    if (message.size() < kStatusOffset + 4)
        return std::nullopt;
    return ClearHaltReply{handleOf(message), readS32(message, kStatusOffset)};
}

std::optional<IsoReply> readIsoReply(const Message& message)
{
    if (message.size() < kStatusOffset + 4)
        return std::nullopt;
    IsoReply reply;
    reply.in = isIn(message);
    reply.handle = handleOf(message);
    reply.status = readS32(message, kStatusOffset);
    // A reply too short for its descriptors carries no packets; the endpoint asks again.
    if (reply.in && reply.status > 0 && message.size() >= kIsoReplyDataOffset)
        reply.packets = isoPackets(message);
    return reply;
}

} // namespace transfer
