#pragma once

// A tiny client for the fake server's tests: it speaks the wire format from raw bytes of its
// own, so that it does not share the server's framing code.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testclient {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    Bytes body;
    // The message the frame carries, decompressed when needed.
    Bytes message() const;
};

// A message of the given type and payload, every other header byte 0.
Bytes message(std::uint8_t type, const Bytes& payload = {});
// The frame for an uncompressed message.
Bytes plainFrame(const Bytes& message);
// A login payload with the given texts (written as they are, NUL-padded to 64 bytes each).
Bytes loginPayload(const std::string& clientName, const std::string& hostName);
std::uint32_t u32(const Bytes& bytes, std::size_t offset);

class Channel {
public:
    virtual ~Channel() = default;
    virtual bool write(const Bytes& bytes) = 0;
    // Reads up to the size of the buffer; 0 on close or time-out.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) = 0;
};

class TestClient {
public:
    // Connects over plain TCP.
    TestClient(const std::string& address, std::uint16_t port);
    // Takes over a connected channel (such as TLS).
    explicit TestClient(std::unique_ptr<Channel> channel);
    ~TestClient();

    bool send(const Bytes& bytes) { return channel_->write(bytes); }
    bool sendMessage(std::uint8_t type, const Bytes& payload = {}) { return send(plainFrame(message(type, payload))); }
    std::optional<Bytes> readExactly(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads all the bytes until the server closes the stream.
    Bytes readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::unique_ptr<Channel> channel_;
};

// A TLS client end that accepts any server certificate; throws when the handshake fails.
std::unique_ptr<Channel> connectTls(const std::string& address, std::uint16_t port);

}  // namespace testclient
