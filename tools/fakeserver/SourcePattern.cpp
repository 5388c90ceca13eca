/*
 * Generates and checks source/sink test data. patternByte() gives the expected byte at an offset,
 * patternBytes() fills a buffer with those bytes, and findMismatch() compares received data
 * against them byte by byte.
 */
#include "fakeserver/SourcePattern.h"

#include <algorithm>

namespace fakeserver {

namespace {

constexpr std::uint8_t kModulus = 63;

std::uint8_t patternByte(SourcePattern pattern, std::uint16_t maxPacket, std::size_t offset)
{
    if (pattern == SourcePattern::Zeros)
        return 0;
    // An endpoint that claims packets of 0 bytes gets the pattern as if its packets had no end.
    const std::size_t inPacket = maxPacket == 0 ? offset : offset % maxPacket;
    // With maxPacket 512, offset 600 is byte 88 of its packet, which gives 88 % 63 = 25.
    return static_cast<std::uint8_t>(inPacket % kModulus);
}

}  // namespace

std::vector<std::uint8_t> patternBytes(SourcePattern pattern, std::uint16_t maxPacket, std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    // The vector already starts zeroed, so Zeros needs no loop.
    if (pattern != SourcePattern::Zeros) {
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = patternByte(pattern, maxPacket, i);
    }
    return bytes;
}

std::optional<PatternMismatch> findMismatch(SourcePattern pattern, std::uint16_t maxPacket,
                                            std::span<const std::uint8_t> data)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint8_t expected = patternByte(pattern, maxPacket, i);
        if (data[i] != expected)
            return PatternMismatch{i, data[i], expected};
    }
    return std::nullopt;
}

}  // namespace fakeserver
