/*
 * Builds client transfer requests as raw bytes for the fake-server tests. Small helpers encode
 * little-endian fields, join byte vectors and make recognisable data patterns. Each request
 * builder lays out its payload, wraps it with testclient::message and then writes the Context's
 * three words into the header at fixed offsets. replyHeader makes the header a reply to such a
 * request should start with, in the same way.
 */
#include "TransferRequests.h"

#include <algorithm>

namespace transfertest {

namespace {

// Copies in place without growing `bytes`. The caller must have room for offset + field.size().
void put(Bytes& bytes, std::size_t offset, const Bytes& field)
{
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void putContext(Bytes& message, const Context& context)
{
    // requestWord goes at 5, endpointTag at 9 and address at 25. Any other header bytes keep what
    // testclient::message put there.
    put(message, 5, le32(context.requestWord));
    put(message, 9, le32(context.endpointTag));
    put(message, 25, le32(context.address));
}

// The status that isoOut gives a packet with no bytes.
constexpr std::int32_t kMissingPacket = -121;

}  // namespace

// Low byte first: 0x0409 becomes 09 04.
Bytes le16(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes concat(std::initializer_list<Bytes> pieces)
{
    Bytes bytes;
    for (const Bytes& piece : pieces)
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
}

// Reinterprets the unsigned word as signed, so ff ff ff ff reads as -1.
std::int32_t i32(const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::int32_t>(testclient::u32(bytes, offset));
}

// Byte i is (from + i) mod 256. For example, from 254 with length 4 gives fe ff 00 01.
Bytes stream(std::uint64_t from, std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

Bytes mod63(std::size_t length, std::size_t maxPacket)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % maxPacket % 63);
    return bytes;
}

Bytes request(std::uint8_t type, const Context& context, const Bytes& payload)
{
    Bytes message = testclient::message(type, payload);
    putContext(message, context);
    return message;
}

Bytes setup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
            std::uint16_t length)
{
    return concat({{requestType, request}, le16(value), le16(index), le16(length)});
}

Bytes control(std::uint32_t address, const Bytes& setup, const Bytes& data)
{
    // The payload is 8 zero bytes, then the setup, then any data. Only the address is set in the
    // context.
    return request(13, {address}, concat({Bytes(8, 0), setup, data}));
}

Bytes bulkIn(const Context& context, std::uint8_t endpoint, std::uint32_t kind, std::uint32_t length)
{
    // The 13 field bytes are: endpoint as a 32-bit word, one zero byte, kind, requested length.
    return request(18, context, concat({le32(endpoint), {0}, le32(kind), le32(length)}));
}

Bytes bulkOut(const Context& context, std::uint8_t endpoint, std::uint32_t kind, const Bytes& data)
{
    return request(18, context,
                   concat({le32(endpoint), {0}, le32(kind), le32(static_cast<std::uint32_t>(data.size())), data}));
}

Bytes clearHalt(const Context& context, std::uint8_t endpoint)
{
    return request(26, context, le32(endpoint));
}

Bytes reset(std::uint32_t address)
{
    return request(22, {address}, {});
}

Bytes isoIn(std::uint8_t type, const Context& context, std::uint8_t endpoint, std::uint32_t packetSize)
{
    // Header: endpoint word, a zero byte, total length 10 × packetSize, a zero word and the packet
    // count 10. Ten descriptors {packetSize, 0, 0} follow, for 17 + 120 = 137 bytes.
    Bytes payload = concat({le32(endpoint), {0}, le32(10 * packetSize), le32(0), le32(10)});
    for (int i = 0; i < 10; ++i)
        payload = concat({payload, le32(packetSize), le32(0), le32(0)});
    return request(type, context, payload);
}

Bytes isoOut(std::uint8_t type, const Context& context, std::uint8_t endpoint, const std::vector<Bytes>& packets)
{
    Bytes data;
    Bytes descriptors;
    for (const Bytes& packet : packets) {
        const auto size = static_cast<std::uint32_t>(packet.size());
        // The requested and actual length are both the packet's size. An empty packet is marked
        // with kMissingPacket instead of status 0.
        descriptors = concat({descriptors, le32(size), le32(size),
                              le32(static_cast<std::uint32_t>(packet.empty() ? kMissingPacket : 0))});
        data = concat({data, packet});
    }
    const auto count = static_cast<std::uint32_t>(packets.size());
    return request(type, context,
                   concat({le32(endpoint), {0}, le32(static_cast<std::uint32_t>(data.size())), le32(0), le32(count),
                           descriptors, data}));
}

Bytes replyHeader(std::uint8_t type, const Context& context, std::uint32_t payloadLength)
{
    Bytes header = testclient::message(type);
    putContext(header, context);
    // The header is built with an empty payload, so the length field is written separately.
    put(header, 29, le32(payloadLength));
    return header;
}

}  // namespace transfertest
