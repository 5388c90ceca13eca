#pragma once
// Building messages and reading or writing raw frames on the test's side of a stream.

#include <lz4.h>

#include <cstdint>
#include <vector>

#include "net/NetTestSupport.h"
#include "net/WireMessage.h"

namespace nettest {

struct RawFrame {
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::vector<std::uint8_t> body;
};

// A message whose payload is `payload`, type 9 and device address 77.
Message messageWith(const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> bytesOf(const Message& message);
// A payload that LZ4 shrinks well.
std::vector<std::uint8_t> compressiblePayload(std::size_t length);

bool readFrame(int fd, RawFrame& frame);
bool writeFrameHeader(int fd, std::uint32_t compressedSize, std::uint32_t uncompressedSize);
// The message bytes that a frame carries, decoding its LZ4 block.
std::vector<std::uint8_t> decodedBody(const RawFrame& frame);

} // namespace nettest
