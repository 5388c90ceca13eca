#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fakeserver {

enum class IoStatus { Done, WantRead, WantWrite, Closed, Failed };

struct IoResult {
    IoStatus status;
    std::size_t count = 0;
};

// The non-blocking byte stream of one accepted connection: plain TCP or TLS. Like the rest of
// the fake server's codec (Message.h), it is written apart from the client's on purpose.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual int fd() const = 0;
    // Runs whatever must happen before the first byte of data (the TLS handshake).
    virtual IoResult handshake() = 0;
    virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
    virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
    // True when bytes have been taken from the socket but not yet returned by read, so that
    // polling the socket would not show them.
    virtual bool hasBufferedInput() const = 0;
    // Ends the stream in both directions; the descriptor stays open until destruction.
    virtual void shutdown() = 0;
};

}  // namespace fakeserver
