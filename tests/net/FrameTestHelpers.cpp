/*
 * Builds test messages and handles the test's side of the wire framing. Each frame is an 8-byte
 * header of two little-endian 32-bit sizes (compressed, then uncompressed), followed by a body.
 * When the compressed size is zero the body is the plain message. Otherwise the body is an LZ4
 * block that decodedBody expands back into message bytes.
 */
#include "net/FrameTestHelpers.h"

#include <cstring>

namespace nettest {

Message messageWith(const std::vector<std::uint8_t>& payload)
{
    Message message = Message::allocate(std::uint32_t(payload.size()));
    message.setType(9);
    message.setDeviceAddress(77);
    if (!payload.empty())
        std::memcpy(message.payload(), payload.data(), payload.size());
    return message;
}

std::vector<std::uint8_t> bytesOf(const Message& message)
{
    return std::vector<std::uint8_t>(message.data(), message.data() + message.size());
}

std::vector<std::uint8_t> compressiblePayload(std::size_t length)
{
    std::vector<std::uint8_t> payload(length);
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = std::uint8_t("USB over network "[i % 17]);
    return payload;
}

bool readFrame(int fd, RawFrame& frame)
{
    std::uint8_t header[8];
    if (!readAll(fd, header, sizeof header))
        return false;
    const WireReader fields(header, sizeof header);
    frame.compressedSize = fields.u32le(0);
    frame.uncompressedSize = fields.u32le(4);
    // A zero compressed size means an uncompressed body. For example, a header of (0, 100) reads
    // 100 body bytes, and a header of (40, 200) reads 40.
    frame.body.resize(frame.compressedSize ? frame.compressedSize : frame.uncompressedSize);
    return readAll(fd, frame.body.data(), frame.body.size());
}

bool writeFrameHeader(int fd, std::uint32_t compressedSize, std::uint32_t uncompressedSize)
{
    std::uint8_t header[8];
    WireWriter fields(header, sizeof header);
    fields.u32le(0, compressedSize);
    fields.u32le(4, uncompressedSize);
    return writeAll(fd, header, sizeof header);
}

std::vector<std::uint8_t> decodedBody(const RawFrame& frame)
{
    // An uncompressed frame's body already is the message bytes.
    if (frame.compressedSize == 0)
        return frame.body;
    std::vector<std::uint8_t> decoded(frame.uncompressedSize);
    const int length = LZ4_decompress_safe(reinterpret_cast<const char*>(frame.body.data()),
                                           reinterpret_cast<char*>(decoded.data()), int(frame.body.size()),
                                           int(decoded.size()));
    // A negative LZ4 result (a corrupt block) yields an empty vector. A block that decodes short
    // is cut to its real length, so comparing it with the sent bytes fails.
    decoded.resize(length < 0 ? 0 : std::size_t(length));
    return decoded;
}

} // namespace nettest
