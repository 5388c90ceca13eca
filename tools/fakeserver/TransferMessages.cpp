/*
 * Parses transfer request messages into ControlTransfer, BulkTransfer, IsoTransfer or an endpoint
 * number, and builds the matching reply messages. Each parser first uses payloadOf to check that
 * the message is well formed, of the expected type and long enough for its fixed fields. It then
 * checks each length it reads against the bytes actually present and returns nullopt when they
 * fall short. Each builder starts from replyTo, which copies the request's context into a zeroed
 * reply, and then writes its payload in place.
 */
#include "fakeserver/TransferMessages.h"

#include <algorithm>

namespace fakeserver {

namespace {

// Payload offsets of the requests.
constexpr std::size_t kControlSetupOffset = 8;
// The fixed part of a control request ends where its data begins, so a 16-byte payload is the
// minimum even for an IN request.
constexpr std::size_t kControlDataOffset = 16;
constexpr std::size_t kBulkKindOffset = 5;
constexpr std::size_t kBulkLengthOffset = 9;
// The endpoint is a 32-bit field at 0, the kind at 5 and the length at 9, so bulk data starts at
// 13.
constexpr std::size_t kBulkDataOffset = 13;
constexpr std::size_t kIsoTotalLengthOffset = 5;
constexpr std::size_t kIsoPacketCountOffset = 13;
// The packet table of an isochronous request starts here, with 12 bytes per packet, and any OUT
// data follows it.
constexpr std::size_t kIsoRequestPacketsOffset = 17;

// Payload offsets of the replies.
constexpr std::size_t kControlReplyStatusOffset = 8;
constexpr std::size_t kControlReplyLengthOffset = 12;
constexpr std::size_t kControlReplyDataOffset = 16;
constexpr std::size_t kBulkReplyDataOffset = 4;
// Bulk reply data follows a 4-byte status; an iso reply has its status at 0 and its packet table
// from 12.
constexpr std::size_t kIsoReplyPacketsOffset = 12;

// Each packet entry is three 32-bit words: length, actual length and status.
constexpr std::size_t kIsoPacketSize = 12;

std::optional<std::span<const std::uint8_t>> payloadOf(const Message& message, std::uint8_t type,
                                                       std::size_t minimumLength)
{
    if (!message.wellFormed() || message.type() != type || message.payload().size() < minimumLength)
        return std::nullopt;
    return message.payload();
}

// The endpoint travels in a 32-bit field; anything above a byte is no endpoint address.
std::optional<std::uint8_t> endpointAt(std::span<const std::uint8_t> payload, std::size_t offset)
{
    const std::uint32_t value = readU32(payload, offset);
    // A value such as 0x100 gives nullopt, so the whole request is treated as malformed.
    if (value > 0xff)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

SetupPacket setupAt(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    // Two single bytes, then value, index and length as 16-bit fields, 8 bytes in all.
    return {bytes[offset], bytes[offset + 1], readU16(bytes, offset + 2), readU16(bytes, offset + 4),
            readU16(bytes, offset + 6)};
}

void writeSetup(std::span<std::uint8_t> bytes, std::size_t offset, const SetupPacket& setup)
{
    bytes[offset] = setup.requestType;
    bytes[offset + 1] = setup.request;
    writeU16(bytes, offset + 2, setup.value);
    writeU16(bytes, offset + 4, setup.index);
    writeU16(bytes, offset + 6, setup.length);
}

// A reply of the type and payload length, zero-filled but for the request's context, so that
// the caller writes the payload in place.
Message replyTo(const RequestContext& context, std::uint8_t type, std::size_t payloadLength)
{
    Message message;
    // The buffer is zeroed, so every field a builder does not write reads as zero.
    message.bytes.assign(kMessageHeaderSize + payloadLength, 0);
    message.bytes[0] = type;
    std::ranges::copy(context, message.bytes.begin() + kContextOffset);
    // The header's payload length is filled in here, so a builder only has to size the payload
    // right.
    writeU32(message.bytes, kPayloadLengthOffset, static_cast<std::uint32_t>(payloadLength));
    return message;
}

std::span<std::uint8_t> payloadOf(Message& message)
{
    return std::span<std::uint8_t>(message.bytes).subspan(kMessageHeaderSize);
}

void writePackets(std::span<std::uint8_t> payload, std::span<const IsoPacket> packets)
{
    std::size_t offset = kIsoReplyPacketsOffset;
    for (const IsoPacket& packet : packets) {
        writeU32(payload, offset, packet.length);
        writeU32(payload, offset + 4, packet.actualLength);
        writeU32(payload, offset + 8, static_cast<std::uint32_t>(packet.status));
        offset += kIsoPacketSize;
    }
}

std::int32_t dataStatus(const IsoOutcome& outcome)
{
    // A negative outcome status passes through; otherwise the status is the total data length,
    // which is 0 when no packet carried data.
    return outcome.status < 0 ? outcome.status : static_cast<std::int32_t>(outcome.data.size());
}

}  // namespace

RequestContext requestContext(const Message& message)
{
    RequestContext context{};
    // Reads kContextSize header bytes without a length check; every caller here has parsed or
    // built the message first.
    std::copy_n(message.bytes.begin() + kContextOffset, kContextSize, context.begin());
    return context;
}

std::optional<ControlTransfer> parseControlTransfer(const Message& message)
{
    const auto payload = payloadOf(message, kControlTransfer, kControlDataOffset);
    if (!payload)
        return std::nullopt;
    ControlTransfer transfer{setupAt(*payload, kControlSetupOffset), {}};
    // Only a host-to-device request carries a data stage; for device-to-host, setup.length is the
    // amount asked for and data stays empty.
    if (!transfer.setup.deviceToHost()) {
        // setup.length is at most 65535, so the sum cannot overflow: a length of 4 needs a payload
        // of at least 20 bytes.
        if (payload->size() < kControlDataOffset + transfer.setup.length)
            return std::nullopt;
        transfer.data = payload->subspan(kControlDataOffset, transfer.setup.length);
    }
    return transfer;
}

std::optional<BulkTransfer> parseBulkTransfer(const Message& message)
{
    const auto payload = payloadOf(message, kBulkTransfer, kBulkDataOffset);
    if (!payload)
        return std::nullopt;
    const auto endpoint = endpointAt(*payload, 0);
    if (!endpoint)
        return std::nullopt;
    BulkTransfer transfer{*endpoint, readU32(*payload, kBulkKindOffset), readU32(*payload, kBulkLengthOffset), {}};
    if (!transfer.in()) {
        // payloadOf ensured at least 13 bytes, so the subtraction cannot wrap, and comparing this
        // way avoids overflow when length is near 2^32.
        if (payload->size() - kBulkDataOffset < transfer.length)
            return std::nullopt;
        transfer.data = payload->subspan(kBulkDataOffset, transfer.length);
    }
    return transfer;
}

std::optional<std::uint8_t> parseClearHalt(const Message& message)
{
    const auto payload = payloadOf(message, kClearHalt, 4);
    // The clear-halt payload is only the 32-bit endpoint.
    return payload ? endpointAt(*payload, 0) : std::nullopt;
}

std::optional<IsoTransfer> parseIsoTransfer(const Message& message)
{
    // Either iso request type is accepted, and the type read here lets payloadOf check against the
    // one present.
    const std::uint8_t type = message.wellFormed() ? message.type() : 0;
    if (type != kIsoTransfer && type != kIsoTransferForPackedReply)
        return std::nullopt;
    const auto payload = payloadOf(message, type, kIsoRequestPacketsOffset);
    if (!payload)
        return std::nullopt;
    const auto endpoint = endpointAt(*payload, 0);
    const std::uint32_t count = readU32(*payload, kIsoPacketCountOffset);
    // Dividing the remaining bytes by 12 bounds the count without overflow: a 41-byte payload
    // leaves 24 bytes, so a count of 2 passes and 3 is rejected.
    if (!endpoint || count > (payload->size() - kIsoRequestPacketsOffset) / kIsoPacketSize)
        return std::nullopt;
    IsoTransfer transfer{*endpoint, readU32(*payload, kIsoTotalLengthOffset), {}, {}};
    std::size_t offset = kIsoRequestPacketsOffset;
    for (std::uint32_t i = 0; i < count; ++i, offset += kIsoPacketSize) {
        transfer.packets.push_back({readU32(*payload, offset), readU32(*payload, offset + 4),
                                    static_cast<std::int32_t>(readU32(*payload, offset + 8))});
    }
    if (!transfer.in()) {
        // The sum is kept in 64 bits so that many large actual lengths cannot wrap, and the OUT
        // data must follow the table in full.
        std::uint64_t carried = 0;
        for (const IsoPacket& packet : transfer.packets)
            carried += packet.actualLength;
        if (carried > payload->size() - offset)
            return std::nullopt;
        transfer.data = payload->subspan(offset, carried);
    }
    return transfer;
}

Message buildControlReply(const RequestContext& context, const SetupPacket& setup, std::int32_t status,
                          std::span<const std::uint8_t> data)
{
    // The reply payload holds the setup packet, status, data length and data, in that order.
    Message reply = replyTo(context, kControlReply, kControlReplyDataOffset + data.size());
    const auto payload = payloadOf(reply);
    writeSetup(payload, 0, setup);
    writeU32(payload, kControlReplyStatusOffset, static_cast<std::uint32_t>(status));
    writeU32(payload, kControlReplyLengthOffset, static_cast<std::uint32_t>(data.size()));
    writeBytes(payload, kControlReplyDataOffset, data);
    return reply;
}

Message buildBulkReply(const RequestContext& context, std::int32_t status, std::span<const std::uint8_t> data)
{
    Message reply = replyTo(context, kBulkReply, kBulkReplyDataOffset + data.size());
    const auto payload = payloadOf(reply);
    writeU32(payload, 0, static_cast<std::uint32_t>(status));
    // The status is written as its 32-bit two's-complement pattern, so negative statuses come
    // through intact.
    writeBytes(payload, kBulkReplyDataOffset, data);
    return reply;
}

Message buildClearHaltReply(const RequestContext& context, std::int32_t result)
{
    Message reply = replyTo(context, kClearHaltReply, 4);
    writeU32(payloadOf(reply), 0, static_cast<std::uint32_t>(result));
    return reply;
}

Message buildIsoReply(const RequestContext& context, const IsoOutcome& outcome)
{
    const std::int32_t status = dataStatus(outcome);
    const std::size_t dataOffset = kIsoReplyPacketsOffset + kIsoPacketSize * outcome.packets.size();
    // Slots are sized by each packet's requested length, and only when there is data, so a failed
    // or empty outcome sends just the status and the table.
    std::size_t slots = 0;
    if (status > 0) {
        for (const IsoPacket& packet : outcome.packets)
            slots += packet.length;
    }
    Message reply = replyTo(context, kIsoReply, dataOffset + slots);
    const auto payload = payloadOf(reply);
    writeU32(payload, 0, static_cast<std::uint32_t>(status));
    writePackets(payload, outcome.packets);
    if (status > 0) {
        auto source = outcome.data.begin();
        std::size_t slot = dataOffset;
        for (const IsoPacket& packet : outcome.packets) {
            // Each packet's actual bytes go to the start of its slot and the rest stays zero. With
            // lengths 8 and 8 and actual lengths 3 and 5, the bytes land at offsets 0 and 8 of a
            // 16-byte data area.
            std::copy_n(source, packet.actualLength, payload.begin() + static_cast<std::ptrdiff_t>(slot));
            source += packet.actualLength;
            slot += packet.length;
        }
    }
    return reply;
}

Message buildPackedIsoReply(const RequestContext& context, const IsoOutcome& outcome)
{
    const std::int32_t status = dataStatus(outcome);
    const std::size_t dataOffset = kIsoReplyPacketsOffset + kIsoPacketSize * outcome.packets.size();
    // The packed form carries the data back to back, so the same example takes 8 bytes instead of
    // 16.
    const std::span<const std::uint8_t> data = status > 0 ? std::span(outcome.data) : std::span<const std::uint8_t>();
    Message reply = replyTo(context, kPackedIsoReply, dataOffset + data.size());
    const auto payload = payloadOf(reply);
    writeU32(payload, 0, static_cast<std::uint32_t>(status));
    writePackets(payload, outcome.packets);
    writeBytes(payload, dataOffset, data);
    return reply;
}

}  // namespace fakeserver
