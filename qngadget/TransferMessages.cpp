/*
 * Builds the messages that carry the presented device's control, bulk and interrupt, clear-halt,
 * reset and isochronous requests to the server, and reads the server's replies into plain structs.
 * Data-endpoint requests go through allocateRequest, which writes direction, endpoint tag and
 * request number into the header's request context; the reply readers take them back out with
 * isIn, tagOf and sequenceOf so that a caller can match a reply to what it sent. Every field sits
 * little-endian at a fixed offset below, and the readers return pointers rather than copies of
 * reply data.
 */
#include "qngadget/TransferMessages.h"

#include <algorithm>
#include <span>

#include "net/MessageCatalogue.h"

namespace transfer {

namespace {

// The request context of a transfer request, which its reply hands back: whether it asks an
// IN endpoint, the tag that names the endpoint, and the request's number, in the context's
// spare bytes.
constexpr std::size_t kRequestWordOffset = 5;
// The in flag is a 32-bit word at 5, the tag a 32-bit word at 9 and the number 64 bits at 13, so
// the context fills header bytes 5 to 20.
constexpr std::size_t kEndpointTagOffset = 9;
constexpr std::size_t kSequenceOffset = 13;

// The setup packet.
constexpr std::size_t kSetupRequestTypeOffset = 0;
constexpr std::size_t kSetupRequestOffset = 1;
constexpr std::size_t kSetupValueOffset = 2;
constexpr std::size_t kSetupIndexOffset = 4;
constexpr std::size_t kSetupLengthOffset = 6;

// Request payloads.
constexpr std::size_t kControlSetupOffset = 8;
// The setup packet sits at payload byte 8 and the data follows at 16, straight after its 8 bytes.
constexpr std::size_t kControlDataOffset = 16;
constexpr std::size_t kBulkEndpointOffset = 0;
// Endpoint at 0, kind at 5, length at 9 and an OUT request's data from 13; an IN request's payload
// ends at 13.
constexpr std::size_t kBulkKindOffset = 5;
constexpr std::size_t kBulkLengthOffset = 9;
constexpr std::size_t kBulkDataOffset = 13;
constexpr std::size_t kClearHaltEndpointOffset = 0;
constexpr std::uint32_t kClearHaltPayload = 4;
constexpr std::size_t kIsoEndpointOffset = 0;
constexpr std::size_t kIsoTotalOffset = 5;
constexpr std::size_t kIsoCountOffset = 13;
// Descriptors start at 17 and take 12 bytes each, so data at 137 leaves room for ten: 17 + 10 × 12
// = 137.
constexpr std::size_t kIsoRequestDescriptorsOffset = 17;
constexpr std::size_t kIsoRequestDataOffset = 137;

// An isochronous packet descriptor: length, actual length, status.
constexpr std::size_t kIsoDescriptorSize = 12;
constexpr std::size_t kIsoLengthOffset = 0;
constexpr std::size_t kIsoActualOffset = 4;
constexpr std::size_t kIsoStatusOffset = 8;

// Reply payloads.
constexpr std::size_t kStatusOffset = 0;
constexpr std::size_t kControlReplySetupOffset = 0;
constexpr std::size_t kControlReplyStatusOffset = 8;
constexpr std::size_t kControlReplyLengthOffset = 12;
constexpr std::size_t kControlReplyDataOffset = 16;
constexpr std::size_t kBulkReplyDataOffset = 4;
constexpr std::size_t kIsoReplyDescriptorsOffset = 12;
// Reply descriptors start at 12, and the data follows the last of the kIsoPackets descriptors.
constexpr std::size_t kIsoReplyDataOffset = kIsoReplyDescriptorsOffset + kIsoPackets * kIsoDescriptorSize;
// These tie the offsets to the catalogue: a control reply needs setup, status and length (16
// bytes), the other replies only a 32-bit status.
static_assert(minimumPayload(MSG_CONTROL_TRANSFER_ACK) == kControlReplyDataOffset);
static_assert(minimumPayload(MSG_BULK_INT_TRANSFER_ACK) == kStatusOffset + sizeof(std::int32_t));
static_assert(minimumPayload(MSG_CLEAR_HALT_ACK) == kStatusOffset + sizeof(std::int32_t));
static_assert(minimumPayload(MSG_ISO_TRANSFER_ACK) == kStatusOffset + sizeof(std::int32_t));

Message allocateRequest(std::uint8_t type, const EndpointContext& endpoint, bool in, std::size_t payloadLength)
{
    Message message = Message::allocate(static_cast<std::uint32_t>(payloadLength));
    message.setType(type);
    WireWriter header = message.headerWriter();
    // 1 for IN, 0 for OUT; isIn counts any non-zero word as IN.
    header.u32le(kRequestWordOffset, in ? 1 : 0);
    header.u32le(kEndpointTagOffset, endpoint.tag);
    header.u64le(kSequenceOffset, endpoint.sequence);
    message.setDeviceAddress(endpoint.deviceAddress);
    return message;
}

bool isIn(const Message& message)
{
    return message.header().u32le(kRequestWordOffset) != 0;
}

std::uint32_t tagOf(const Message& message)
{
    return message.header().u32le(kEndpointTagOffset);
}

std::uint64_t sequenceOf(const Message& message)
{
    return message.header().u64le(kSequenceOffset);
}

// Two single bytes, then three little-endian 16-bit words, from offset on.
SetupPacket readSetup(const WireReader& bytes, std::size_t offset)
{
    return {bytes.u8(offset + kSetupRequestTypeOffset), bytes.u8(offset + kSetupRequestOffset),
            bytes.u16le(offset + kSetupValueOffset), bytes.u16le(offset + kSetupIndexOffset),
            bytes.u16le(offset + kSetupLengthOffset)};
}

void writeSetup(WireWriter& bytes, std::size_t offset, const SetupPacket& setup)
{
    bytes.u8(offset + kSetupRequestTypeOffset, setup.bmRequestType);
    bytes.u8(offset + kSetupRequestOffset, setup.bRequest);
    bytes.u16le(offset + kSetupValueOffset, setup.wValue);
    bytes.u16le(offset + kSetupIndexOffset, setup.wIndex);
    bytes.u16le(offset + kSetupLengthOffset, setup.wLength);
}

// An IN request asks for `length` bytes; an OUT request carries them.
Message buildBulkInt(const EndpointContext& endpoint, std::uint32_t kind, bool in, std::uint32_t length,
                     std::span<const std::uint8_t> data)
{
    // An IN request carries no data, so its payload is 13 bytes and length alone says what is
    // asked for; an OUT request's length equals the data it carries.
    Message message = allocateRequest(MSG_BULK_INT_TRANSFER, endpoint, in, kBulkDataOffset + data.size());
    WireWriter payload = message.payloadWriter();
    payload.u32le(kBulkEndpointOffset, endpoint.endpointAddress);
    payload.u32le(kBulkKindOffset, kind);
    payload.u32le(kBulkLengthOffset, length);
    payload.range(kBulkDataOffset, data);
    return message;
}

void writeIsoDescriptor(WireWriter& payload, std::size_t index, std::uint32_t length, std::uint32_t actual,
                        std::int32_t status)
{
    const std::size_t offset = kIsoRequestDescriptorsOffset + index * kIsoDescriptorSize;
    payload.u32le(offset + kIsoLengthOffset, length);
    payload.u32le(offset + kIsoActualOffset, actual);
    payload.s32le(offset + kIsoStatusOffset, status);
}

struct IsoDescriptor {
    std::uint32_t length;
    std::uint32_t actualLength;
};

IsoDescriptor isoDescriptor(const WireReader& payload, std::size_t index)
{
    const std::size_t offset = kIsoReplyDescriptorsOffset + index * kIsoDescriptorSize;
    return {payload.u32le(offset + kIsoLengthOffset), payload.u32le(offset + kIsoActualOffset)};
}

// Where each packet's data starts in the data area: at its slot, or back to back.
std::vector<IsoPacketData> isoPackets(const WireReader& payload)
{
    // The sums run in 64 bits so that ten 32-bit lengths from the wire cannot wrap.
    const std::span<const std::uint8_t> area = payload.rest(kIsoReplyDataOffset);
    std::uint64_t slotTotal = 0;
    for (std::size_t i = 0; i < kIsoPackets; ++i)
        slotTotal += isoDescriptor(payload, i).length;
    // When the area holds every slot in full, packet i starts at the sum of the earlier slot
    // lengths and is cut to its slot; otherwise packets are read back to back by actual length.
    // Ten 192-byte slots need 1920 bytes: with 1920 bytes packet 3 starts at 576; with 300 bytes
    // and actual lengths 100, 100, 100 and zeros, packets start at 0, 100 and 200.
    const bool bySlot = area.size() >= slotTotal;
    std::vector<IsoPacketData> packets;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < kIsoPackets; ++i) {
        const IsoDescriptor descriptor = isoDescriptor(payload, i);
        const std::uint32_t length = bySlot ? std::min(descriptor.actualLength, descriptor.length)
                                            : descriptor.actualLength;
        // The first packet that would run past the area ends the list, so fewer than kIsoPackets
        // packets may come back.
        if (start + length > area.size())
            break;
        packets.push_back({area.data() + start, length});
        start += bySlot ? descriptor.length : descriptor.actualLength;
    }
    return packets;
}

} // namespace

SetupPacket SetupPacket::fromBytes(const std::uint8_t (&bytes)[8])
{
    return readSetup(WireReader(bytes, sizeof bytes), 0);
}

Message buildControlTransfer(std::uint32_t deviceAddress, const SetupPacket& setup, const std::uint8_t* data,
                             std::uint32_t length)
{
    // Built without the request context: a control request names no endpoint tag or number.
    Message message = Message::allocate(static_cast<std::uint32_t>(kControlDataOffset) + length);
    message.setType(MSG_CONTROL_TRANSFER);
    message.setDeviceAddress(deviceAddress);
    WireWriter payload = message.payloadWriter();
    writeSetup(payload, kControlSetupOffset, setup);
    payload.range(kControlDataOffset, {data, length});
    return message;
}

Message buildBulkIntInRequest(const EndpointContext& endpoint, std::uint32_t kind, std::uint32_t length)
{
    return buildBulkInt(endpoint, kind, true, length, {});
}

Message buildBulkIntOut(const EndpointContext& endpoint, std::uint32_t kind, const std::uint8_t* data,
                        std::uint32_t length)
{
    return buildBulkInt(endpoint, kind, false, length, {data, length});
}

Message buildClearHalt(const EndpointContext& endpoint)
{
    Message message = allocateRequest(MSG_CLEAR_HALT, endpoint, false, kClearHaltPayload);
    message.payloadWriter().u32le(kClearHaltEndpointOffset, endpoint.endpointAddress);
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
    Message message = allocateRequest(MSG_ISO_TRANSFER, endpoint, true, kIsoRequestDataOffset);
    WireWriter payload = message.payloadWriter();
    payload.u32le(kIsoEndpointOffset, endpoint.endpointAddress);
    // Every slot is packetSize long with actual length and status 0, and the total covers them
    // all: ten 192-byte slots ask for 1920 bytes.
    payload.u32le(kIsoTotalOffset, kIsoPackets * packetSize);
    payload.u32le(kIsoCountOffset, kIsoPackets);
    for (std::size_t i = 0; i < kIsoPackets; ++i)
        writeIsoDescriptor(payload, i, packetSize, 0, 0);
    return message;
}

Message buildIsoOut(const EndpointContext& endpoint, const std::vector<std::vector<std::uint8_t>>& packets)
{
    // Packets beyond kIsoPackets are left out, and total, which sizes the payload, counts only
    // those sent.
    const std::size_t count = std::min<std::size_t>(packets.size(), kIsoPackets);
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += static_cast<std::uint32_t>(packets[i].size());
    Message message = allocateRequest(MSG_ISO_TRANSFER, endpoint, false, kIsoRequestDataOffset + total);
    WireWriter payload = message.payloadWriter();
    payload.u32le(kIsoEndpointOffset, endpoint.endpointAddress);
    payload.u32le(kIsoTotalOffset, total);
    payload.u32le(kIsoCountOffset, kIsoPackets);
    // The request always describes ten packets; those not given go as empty ones.
    std::size_t out = kIsoRequestDataOffset;
    for (std::size_t i = 0; i < kIsoPackets; ++i) {
        const auto length = i < count ? static_cast<std::uint32_t>(packets[i].size()) : 0;
        // A given packet's length and actual length are both its size; an empty one gets
        // kIsoEmptyPacketStatus and no bytes, while the others' data is packed back to back from
        // 137.
        writeIsoDescriptor(payload, i, length, length, length == 0 ? kIsoEmptyPacketStatus : 0);
        if (length != 0) {
            payload.range(out, packets[i]);
            out += length;
        }
    }
    return message;
}

std::optional<ControlReply> readControlReply(const Message& message)
{
    const WireReader payload = message.payloadReader();
    if (payload.size() < minimumPayload(MSG_CONTROL_TRANSFER_ACK))
        return std::nullopt;
    ControlReply reply;
    reply.setup = readSetup(payload, kControlReplySetupOffset);
    reply.status = payload.s32le(kControlReplyStatusOffset);
    // dataLength comes from the sub-reader's size, not straight from the length field.
    const WireReader data = payload.sub(kControlReplyDataOffset, payload.u32le(kControlReplyLengthOffset));
    reply.data = data.rest(0).data();
    reply.dataLength = static_cast<std::uint32_t>(data.size());
    return reply;
}

std::optional<BulkIntReply> readBulkIntReply(const Message& message)
{
    const WireReader payload = message.payloadReader();
    BulkIntReply reply;
    // The status is read first; ok() then tells whether its 4 bytes were there.
    reply.status = payload.s32le(kStatusOffset);
    if (!payload.ok())
        return std::nullopt;
    reply.in = isIn(message);
    reply.tag = tagOf(message);
    reply.sequence = sequenceOf(message);
    // A positive status is the number of data bytes from offset 4; a status of 0 or less leaves
    // the reply without data.
    if (reply.status > 0) {
        const WireReader data = payload.sub(kBulkReplyDataOffset, static_cast<std::uint32_t>(reply.status));
        reply.data = data.rest(0).data();
        reply.dataLength = static_cast<std::uint32_t>(data.size());
    }
    return reply;
}

std::optional<ClearHaltReply> readClearHaltReply(const Message& message)
{
    const WireReader payload = message.payloadReader();
    const std::int32_t result = payload.s32le(kStatusOffset);
    if (!payload.ok())
        return std::nullopt;
    return ClearHaltReply{tagOf(message), sequenceOf(message), result};
}

std::optional<IsoReply> readIsoReply(const Message& message)
{
    const WireReader payload = message.payloadReader();
    IsoReply reply;
    reply.status = payload.s32le(kStatusOffset);
    if (!payload.ok())
        return std::nullopt;
    // Direction, tag and number come back for any status, so even a failed reply can be matched to
    // its request.
    reply.in = isIn(message);
    reply.tag = tagOf(message);
    reply.sequence = sequenceOf(message);
    // A reply too short for its descriptors carries no packets; the endpoint asks again.
    if (reply.in && reply.status > 0 && payload.size() >= kIsoReplyDataOffset)
        reply.packets = isoPackets(payload);
    return reply;
}

} // namespace transfer
