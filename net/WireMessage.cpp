/*
 * Makes messages: either zero-filled with the payload length written in the header, or by taking
 * over bytes already received. reset releases the buffer.
 */
#include "net/WireMessage.h"

Message Message::allocate(std::uint32_t payloadLength)
{
    // A payload of 100 bytes gives a buffer of 133 bytes.
    const std::uint32_t size = wire::headerSize + payloadLength;
    Message message(std::make_unique<std::uint8_t[]>(size), size); // value-initialised: zero-filled
    message.headerWriter().u32le(wire::payloadLengthOffset, payloadLength);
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
