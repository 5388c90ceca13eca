#pragma once
// A message between the client and a USB server: one heap buffer holding the 33-byte
// message header and the payload. Multi-byte header fields are little-endian.
//
// A Message owns its buffer and can only be moved, so whoever holds it owns it: queuing a
// message hands it over, and a message that nobody passes on is freed with its holder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/WireFields.h"

namespace wire {

constexpr std::uint32_t headerSize = 33;
constexpr std::size_t typeOffset = 0;
constexpr std::size_t contextOffset = 5; // 24 bytes copied from a request into its reply
constexpr std::size_t contextSize = 24;
constexpr std::size_t deviceAddressOffset = 25;
constexpr std::size_t payloadLengthOffset = 29;

// The largest message that is sent, and the largest frame size that is accepted (50 MiB).
constexpr std::uint32_t frameLimit = 52428800;

} // namespace wire

class Message {
public:
    Message() = default;
    // A zero-filled message with room for `payloadLength` bytes of payload and that length
    // in its header.
    static Message allocate(std::uint32_t payloadLength);
    // Takes over `size` bytes that already hold a whole message, as received.
    static Message adopt(std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size);

    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;

    bool empty() const { return !bytes; }
    void reset();

    std::uint8_t* data() { return bytes.get(); }
    const std::uint8_t* data() const { return bytes.get(); }
    std::uint32_t size() const { return length; }

    std::uint8_t type() const { return bytes[wire::typeOffset]; }
    void setType(std::uint8_t type) { bytes[wire::typeOffset] = type; }
    std::uint32_t deviceAddress() const { return header().u32le(wire::deviceAddressOffset); }
    void setDeviceAddress(std::uint32_t address) { headerWriter().u32le(wire::deviceAddressOffset, address); }
    // The header's payload length field; equals size() - 33 for every message that the
    // framing hands out.
    std::uint32_t payloadLength() const { return header().u32le(wire::payloadLengthOffset); }
    std::uint8_t* payload() { return bytes.get() + wire::headerSize; }
    const std::uint8_t* payload() const { return bytes.get() + wire::headerSize; }

    // The header's fields, as far as they arrived.
    WireReader header() const { return WireReader(bytes.get(), std::min(length, wire::headerSize)); }
    WireWriter headerWriter() { return WireWriter(bytes.get(), std::min(length, wire::headerSize)); }
    // The payload that arrived: no further than the header's length field says, nor than
    // the bytes the message holds. Every reader of a received payload goes through it.
    WireReader payloadReader() const
    {
        if (length < wire::headerSize)
            return WireReader();
        return WireReader(payload(), std::min(payloadLength(), length - wire::headerSize));
    }
    // The payload of a message being built.
    WireWriter payloadWriter()
    {
        if (length < wire::headerSize)
            return WireWriter(nullptr, 0);
        return WireWriter(payload(), length - wire::headerSize);
    }

private:
    Message(std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size) : bytes(std::move(bytes)), length(size) {}

    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t length = 0;
};
