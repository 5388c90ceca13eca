/*
 * Turns messages into length-prefixed frames and a received byte stream back into messages.
 * encodeFrame writes an 8-byte header of two little-endian sizes and then either the message or
 * its LZ4 block. FrameDecoder::feed appends incoming bytes to a pending buffer and has
 * decodeOneFrame take whole frames off its front into a queue of messages, which takeMessage hands
 * out in order. A bad size, a block that does not decode or a malformed message sets a failed
 * flag, and after that all further input is ignored.
 */
#include "fakeserver/FrameCodec.h"

#include <lz4.h>

#include <algorithm>

namespace fakeserver {

namespace {

// The header goes first and the body is copied in right after it, so the frame is exactly
// kFrameHeaderSize plus the body size.
std::vector<std::uint8_t> frameWithBody(std::uint32_t compressedSize, std::uint32_t uncompressedSize,
                                        std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> frame(kFrameHeaderSize + body.size());
    writeU32(frame, 0, compressedSize);
    writeU32(frame, 4, uncompressedSize);
    std::ranges::copy(body, frame.begin() + kFrameHeaderSize);
    return frame;
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(const Message& message, std::size_t compressionLimit)
{
    const auto total = static_cast<std::uint32_t>(message.bytes.size());
    // Only messages strictly longer than the limit are tried: with the default of 384, a 384-byte
    // message always goes out raw.
    if (message.bytes.size() > compressionLimit) {
        // The output buffer is only as large as the message, so LZ4 returns 0 when the block would
        // not be smaller than that. The message is then sent raw.
        std::vector<std::uint8_t> block(message.bytes.size());
        const int compressed = LZ4_compress_default(reinterpret_cast<const char*>(message.bytes.data()),
                                                    reinterpret_cast<char*>(block.data()),
                                                    static_cast<int>(total), static_cast<int>(total));
        if (compressed > 0) {
            block.resize(static_cast<std::size_t>(compressed));
            // Example: a 1000-byte message that packs to 300 bytes gets the header 300, 1000 and a
            // 308-byte frame.
            return frameWithBody(static_cast<std::uint32_t>(compressed), total, block);
        }
    }
    // A compressed size of 0 marks a raw body, whose length the uncompressed size gives.
    return frameWithBody(0, total, message.bytes);
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes)
{
    if (failed_)
        return;
    // Bytes of a frame that is not yet complete wait here across calls until the rest arrives.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t consumed = 0;
    // Takes frames one after another until the rest is incomplete or the stream fails, both of
    // which return 0.
    while (const std::size_t frameSize = decodeOneFrame(std::span<const std::uint8_t>(pending_).subspan(consumed)))
        consumed += frameSize;
    // Only the decoded prefix is dropped, so a partial frame stays at the front for the next feed.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

Message FrameDecoder::takeMessage()
{
    // The queue must not be empty: callers check hasMessage first.
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

// Decodes the frame at the start of the bytes and returns its size; 0 when it is not complete
// yet or the stream is corrupt.
std::size_t FrameDecoder::decodeOneFrame(std::span<const std::uint8_t> bytes)
{
    // A header cut short is simply incomplete, not corrupt.
    if (failed_ || bytes.size() < kFrameHeaderSize)
        return 0;
    const std::uint32_t compressedSize = readU32(bytes, 0);
    const std::uint32_t uncompressedSize = readU32(bytes, 4);
    // Sizes are checked before the body is awaited, so a corrupt header fails at once instead of
    // waiting for up to 4 GiB.
    if (compressedSize > kFrameLimit || uncompressedSize > kFrameLimit) {
        failed_ = true;
        return 0;
    }
    const std::size_t bodySize = compressedSize != 0 ? compressedSize : uncompressedSize;
    // Waits for the whole body. Nothing is consumed or recorded until then.
    if (bytes.size() < kFrameHeaderSize + bodySize)
        return 0;
    const auto body = bytes.subspan(kFrameHeaderSize, bodySize);
    Message message;
    if (compressedSize == 0) {
        message.bytes.assign(body.begin(), body.end());
    } else {
        message.bytes.resize(uncompressedSize);
        // The safe decoder writes no more than uncompressedSize bytes and returns a negative count
        // for a malformed block.
        const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                                reinterpret_cast<char*>(message.bytes.data()),
                                                static_cast<int>(compressedSize), static_cast<int>(uncompressedSize));
        if (decoded < 0) {
            failed_ = true;
            return 0;
        }
        message.bytes.resize(static_cast<std::size_t>(decoded));
    }
    // This also rejects a raw frame with sizes 0 and 0, since an empty message has no header.
    if (!message.wellFormed()) {
        failed_ = true;
        return 0;
    }
    messages_.push_back(std::move(message));
    return kFrameHeaderSize + bodySize;
}

}  // namespace fakeserver
