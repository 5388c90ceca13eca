#pragma once

// The client's transfer requests as raw bytes, laid out here on their own rather than with the
// server's code, for the tests of the server's answers.

#include "TestClient.h"

#include <cstdint>

namespace transfertest {

using testclient::Bytes;

// A request's context: the header bytes that the server copies into its reply.
struct Context {
    std::uint32_t address = 0;
    std::uint32_t requestWord = 0;
    std::uint32_t endpointTag = 0;
};

Bytes le16(std::uint16_t value);
Bytes le32(std::uint32_t value);
Bytes concat(std::initializer_list<Bytes> pieces);
std::int32_t i32(const Bytes& bytes, std::size_t offset);
// Bytes `from` to `from + length` of a stream whose byte n is n mod 256: data that shows where
// each byte came from.
Bytes stream(std::uint64_t from, std::size_t length);
// A transfer of the source/sink pattern 1 for packets of maxPacket: byte i is
// (i % maxPacket) % 63.
Bytes mod63(std::size_t length, std::size_t maxPacket);

// A message with the context written into the header.
Bytes request(std::uint8_t type, const Context& context, const Bytes& payload);

Bytes setup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
            std::uint16_t length);
Bytes control(std::uint32_t address, const Bytes& setup, const Bytes& data = {});
Bytes bulkIn(const Context& context, std::uint8_t endpoint, std::uint32_t kind, std::uint32_t length);
Bytes bulkOut(const Context& context, std::uint8_t endpoint, std::uint32_t kind, const Bytes& data);
Bytes clearHalt(const Context& context, std::uint8_t endpoint);
Bytes reset(std::uint32_t address);
// Ten packets of packetSize each; type 36 or 77.
Bytes isoIn(std::uint8_t type, const Context& context, std::uint8_t endpoint, std::uint32_t packetSize);
// One packet per entry, back to back; an empty packet is one that did not arrive.
Bytes isoOut(std::uint8_t type, const Context& context, std::uint8_t endpoint, const std::vector<Bytes>& packets);

// The reply's header as the request's context makes it, for the type and payload length.
Bytes replyHeader(std::uint8_t type, const Context& context, std::uint32_t payloadLength);

}  // namespace transfertest
