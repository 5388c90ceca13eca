/*
 * A ByteStream over a plain TCP socket that owns the socket and passes reads and writes straight
 * to it.
 */
#pragma once

#include "fakeserver/ByteStream.h"
#include "fakeserver/Socket.h"

namespace fakeserver {

class PlainStream final : public ByteStream {
public:
    explicit PlainStream(UniqueFd socket) : socket_(std::move(socket)) {}

    int fd() const override { return socket_.get(); }
    // There is no handshake, so it succeeds at once.
    IoResult handshake() override { return {IoStatus::Done}; }
    IoResult read(std::span<std::uint8_t> buffer) override;
    IoResult write(std::span<const std::uint8_t> bytes) override;
    // Nothing is buffered above the socket, so the descriptor's readiness tells everything.
    bool hasBufferedInput() const override { return false; }
    void shutdown() override;

private:
    UniqueFd socket_;
};

}  // namespace fakeserver
