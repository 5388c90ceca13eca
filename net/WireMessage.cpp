#include "net/WireMessage.h"

namespace wire {

std::uint32_t readLE32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

void writeLE32(std::uint8_t* bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = std::uint8_t(value >> (8 * i));
}

} // namespace wire

Message Message::allocate(std::uint32_t payloadLength)
{
    const std::uint32_t size = wire::headerSize + payloadLength;
    Message message(std::make_unique<std::uint8_t[]>(size), size); // value-initialised: zero-filled
    wire::writeLE32(message.data() + wire::payloadLengthOffset, payloadLength);
    return message;
}

Message Message::adopt(std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size)
{
    return Message(std::move(bytes), size);
}

void Message::reset()
{
    bytes.reset();
    length = 0;
}
