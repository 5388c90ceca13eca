/*
 * Tests the message buffer: allocate() gives a zero-filled header and payload with the payload
 * length written into the header, the setters store little-endian fields at fixed offsets, and a
 * move hands the same buffer to the new message and leaves the old one empty.
 */
#include "net/WireMessage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(WireMessageTest, AllocationIsZeroFilledWithItsPayloadLengthInTheHeader)
{
    // 70000 needs more than two bytes of the length field; 0 checks a header-only message.
    for (std::uint32_t payloadLength : {0u, 1u, 351u, 70000u}) {
        SCOPED_TRACE(payloadLength);
        const Message message = Message::allocate(payloadLength);
        ASSERT_EQ(message.size(), wire::headerSize + payloadLength);
        EXPECT_EQ(message.payloadLength(), payloadLength);
        const std::uint8_t* bytes = message.data();
        // Only the bytes before the length field are expected to be zero, since that field holds
        // the length.
        EXPECT_TRUE(std::all_of(bytes, bytes + wire::payloadLengthOffset, [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(message.payload(), message.payload() + payloadLength,
                                [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(WireMessageTest, HeaderFieldsAreLittleEndianAtTheirOffsets)
{
    Message message = Message::allocate(0x0102);
    message.setType(0x2a);
    message.setDeviceAddress(0xa1b2c3d4);
    // 0x0102 is stored little-endian as 02 01 00 00, in the last 4 of the 33 header bytes.
    const std::uint8_t expected[wire::headerSize] = {
        0x2a, 0, 0, 0, 0,                                                 // type, reserved
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,         // request context ...
        0xd4, 0xc3, 0xb2, 0xa1,                                           // ... ending in the device address
        0x02, 0x01, 0, 0};                                                // payload length
    EXPECT_TRUE(std::equal(expected, expected + wire::headerSize, message.data()));
    EXPECT_EQ(message.type(), 0x2a);
    EXPECT_EQ(message.deviceAddress(), 0xa1b2c3d4u);
}

TEST(WireMessageTest, MovingHandsTheBufferOver)
{
    Message first = Message::allocate(4);
    const std::uint8_t* buffer = first.data();
    Message second = std::move(first);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.data(), buffer);
    // reset() leaves the message as empty as a moved-from one, with size 0.
    second.reset();
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(second.size(), 0u);
}

} // namespace
