/*
 * Logs each received message as one text line with its connection, type, payload length and a hex
 * preview of the payload.
 */
#include "fakeserver/MessageLineWriter.h"

#include "fakeserver/ServerConnection.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace fakeserver {

namespace {

// Longer payloads still report their full length, but only this many bytes appear in hex.
constexpr std::size_t kPayloadBytesShown = 64;

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char digits[3];
        // Three chars hold the two digits and the NUL. The byte 0x0a is written as "0a".
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

}  // namespace

void MessageLineWriter::received(ServerConnection& connection, const Message& message)
{
    const auto payload = message.payload();
    // The line is built before the lock is taken, so the lock is held only for the write.
    std::string line = "connection " + std::to_string(connection.id()) + " type " + std::to_string(message.type()) +
                       " length " + std::to_string(payload.size());
    if (!payload.empty())
        line += " payload " + hex(payload.first(std::min(payload.size(), kPayloadBytesShown)));
    line += '\n';
    // The mutex keeps lines from different connection threads from interleaving. The flush makes
    // each line visible as soon as it is written.
    std::lock_guard lock(mutex_);
    out_ << line << std::flush;
}

}  // namespace fakeserver
