#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fakeserver {

// The data that a source/sink device sends on its IN endpoints and expects on its OUT ones,
// as Linux's own source/sink gadget makes it, so that the kernel's USB test driver checks it
// with the same choice:
// - Zeros: every byte 0;
// - Mod63: byte i of a transfer is (i % maxPacket) % 63. It starts afresh with every packet,
//   so a host that joins packets into one transfer sees the same pattern over the whole of it.
enum class SourcePattern : std::uint8_t { Zeros = 0, Mod63 = 1 };

// The pattern's first `length` bytes, for an endpoint of this wMaxPacketSize.
std::vector<std::uint8_t> patternBytes(SourcePattern pattern, std::uint16_t maxPacket, std::size_t length);

// The first byte of some data that is off the pattern.
struct PatternMismatch {
    std::size_t offset = 0;
    std::uint8_t value = 0;
    std::uint8_t expected = 0;

    bool operator==(const PatternMismatch&) const = default;
};
std::optional<PatternMismatch> findMismatch(SourcePattern pattern, std::uint16_t maxPacket,
                                            std::span<const std::uint8_t> data);

}  // namespace fakeserver
