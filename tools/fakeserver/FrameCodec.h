#pragma once

#include "fakeserver/Message.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace fakeserver {

// Each message crosses the stream in a frame: compressedSize (u32), uncompressedSize (u32), then
// either the message itself (compressedSize 0) or one raw LZ4 block of compressedSize bytes.
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint32_t kFrameLimit = 52'428'800;
inline constexpr std::size_t kDefaultCompressionLimit = 384;

// The frame for a message; messages longer than compressionLimit go out compressed when LZ4 makes
// them fit in their own size.
std::vector<std::uint8_t> encodeFrame(const Message& message, std::size_t compressionLimit);

// Cuts a byte stream into messages. Once the stream is found corrupt (a size above the frame
// limit, a block that does not decode, or a message whose length field does not match its
// size) it stays failed and takes no more bytes.
class FrameDecoder {
public:
    void feed(std::span<const std::uint8_t> bytes);
    bool failed() const { return failed_; }
    bool hasMessage() const { return !messages_.empty(); }
    Message takeMessage();

private:
    std::size_t decodeOneFrame(std::span<const std::uint8_t> bytes);

    std::vector<std::uint8_t> pending_;
    std::deque<Message> messages_;
    bool failed_ = false;
};

}  // namespace fakeserver
