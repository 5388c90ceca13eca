#include "fakeserver/Message.h"

#include <algorithm>

namespace fakeserver {

// Little-endian: the bytes 34 12 give 0x1234.
std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Little-endian 32-bit: the bytes 78 56 34 12 give 0x12345678.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void writeU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The low byte goes first: 0x12345678 becomes 78 56 34 12.
void writeU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void writeText(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t fieldSize, std::string_view text)
{
    // Only the text's bytes are copied and the rest of the field is left as it was, so padding
    // relies on the buffer already being zero. A text as long as the field or longer fills it with
    // no NUL.
    std::copy_n(text.begin(), std::min(text.size(), fieldSize), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void writeBytes(std::span<std::uint8_t> bytes, std::size_t offset, std::span<const std::uint8_t> field)
{
    // Copies the whole field, which must fit at the offset.
    std::ranges::copy(field, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::span<const std::uint8_t> Message::payload() const
{
    // Needs a whole header. wellFormed tells whether the message has one.
    return std::span<const std::uint8_t>(bytes).subspan(kMessageHeaderSize);
}

bool Message::wellFormed() const
{
    // The size check comes first so that payloadLength never reads a length field past the end of
    // a short message.
    return bytes.size() >= kMessageHeaderSize && payloadLength() == bytes.size() - kMessageHeaderSize;
}

Message makeMessage(std::uint8_t type, std::span<const std::uint8_t> payload)
{
    Message message;
    // Zero-filling leaves every header field other than the type and the length at 0.
    message.bytes.assign(kMessageHeaderSize + payload.size(), 0);
    message.bytes[0] = type;
    // The length field counts the payload only, not the 33 header bytes.
    writeU32(message.bytes, kPayloadLengthOffset, static_cast<std::uint32_t>(payload.size()));
    std::ranges::copy(payload, message.bytes.begin() + kMessageHeaderSize);
    return message;
}

}  // namespace fakeserver
