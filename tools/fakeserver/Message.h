#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace fakeserver {

// One message as it travels between client and server: a 33-byte header, then the payload.
// All multi-byte fields are little-endian.
//
// The fake server has its own codec on purpose and shares none of the client's readers,
// writers or message types: it is the oracle that the tests hold the client's layouts
// against, and a fault in a shared reader would hide on both sides at once.
inline constexpr std::size_t kMessageHeaderSize = 33;
inline constexpr std::size_t kContextOffset = 5;
inline constexpr std::size_t kContextSize = 24;
inline constexpr std::size_t kDeviceAddressOffset = 25;
inline constexpr std::size_t kPayloadLengthOffset = 29;

// The connection-level message types.
enum MessageType : std::uint8_t {
    kClientLogin = 0,
    kServerHello = 1,
    kPing = 10,
    kPingAck = 11,
    kTimeRequest = 12,
    kTimeAnswer = 15,
    kSetDebugLevel = 46,
};

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset);
void writeU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
void writeU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);
// Writes the UTF-8 bytes of a text into a zero-filled field, cut to the field's size: a text as
// long as its field is left without a NUL.
void writeText(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t fieldSize, std::string_view text);
void writeBytes(std::span<std::uint8_t> bytes, std::size_t offset, std::span<const std::uint8_t> field);

struct Message {
    std::vector<std::uint8_t> bytes;

    std::uint8_t type() const { return bytes.at(0); }
    std::uint32_t payloadLength() const { return readU32(bytes, kPayloadLengthOffset); }
    std::span<const std::uint8_t> payload() const;
    // A message is well formed when it holds a whole header and its length field matches its size.
    bool wellFormed() const;
};

// A zero-filled message of the given type with the payload copied in and its length field set.
Message makeMessage(std::uint8_t type, std::span<const std::uint8_t> payload = {});

}  // namespace fakeserver
