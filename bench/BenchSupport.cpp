/*
 * Builds reproducible benchmark inputs: seeded random bytes, text of repeated log-like lines that
 * compresses well, and a message of a given wire size.
 */
#include "BenchSupport.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace bench {

std::vector<std::uint8_t> randomPayload(std::size_t length, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    std::mt19937 generator(seed);
    for (auto& byte : bytes)
        byte = std::uint8_t(generator());
    return bytes;
}

std::vector<std::uint8_t> compressiblePayload(std::size_t length)
{
    std::vector<std::uint8_t> bytes;
    // The last line may overshoot `length` by less than 128 bytes; resize then trims the result to
    // exactly `length`.
    bytes.reserve(length + 128);
    std::mt19937 generator(42);
    char line[128];
    while (bytes.size() < length) {
        const int n = std::snprintf(line, sizeof line, "urb %08x ep %u status %d length %u\n",
                                    unsigned(generator()) & 0xffff00u, unsigned(generator() % 4),
                                    int(generator() % 3) - 1, unsigned(generator() % 4096));
        bytes.insert(bytes.end(), line, line + n);
    }
    bytes.resize(length);
    return bytes;
}

Message messageOf(std::uint32_t total, const std::vector<std::uint8_t>& bytes)
{
    // `total` counts the header, so it must be at least wire::headerSize; when it equals that
    // size, the payload is empty and nothing is copied.
    Message message = Message::allocate(total - wire::headerSize);
    message.setType(100);
    if (total > wire::headerSize)
        std::memcpy(message.payload(), bytes.data(), total - wire::headerSize);
    return message;
}

} // namespace bench
