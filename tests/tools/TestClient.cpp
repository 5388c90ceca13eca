/*
 * Implements the test client from raw bytes. A frame is two little-endian 32-bit sizes, compressed
 * then uncompressed, followed by a body of the compressed size when that is nonzero and the
 * uncompressed size otherwise. A message is a 33-byte header with its type in byte 0 and its
 * payload length at byte 29. Channels hide plain TCP or TLS behind a write and a read with a
 * time-out. TestClient builds exact-count reads and whole frames on that read, treating 0 as close
 * or time-out.
 */
#include "TestClient.h"

#include "TlsClientEnd.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <mbedtls/net_sockets.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include "support/AppendBytes.h"

namespace testclient {

namespace {

// Accepts only numeric addresses, tried first as IPv6 and then as IPv4, with no name lookup.
// Throws invalid_argument for anything else and runtime_error when the socket or the blocking
// connect fails.
int connectSocket(const std::string& address, std::uint16_t port)
{
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    const bool isV6 = inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    if (!isV6 && inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1)
        throw std::invalid_argument(address);
    // Both address structures are filled in, but only the one selected by `isV6` is passed to
    // connect.
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    const int fd = ::socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* target = isV6 ? reinterpret_cast<const sockaddr*>(&v6) : reinterpret_cast<const sockaddr*>(&v4);
    if (fd < 0 || ::connect(fd, target, isV6 ? sizeof(v6) : sizeof(v4)) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
    }
    return fd;
}

// True only when poll reports the descriptor ready. A time-out or a poll error both give false.
bool readable(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

class PlainChannel final : public Channel {
public:
    explicit PlainChannel(int fd) : fd_(fd) {}
    ~PlainChannel() override { ::close(fd_); }

    bool write(const Bytes& bytes) override
    {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short send counts as a
        // failure.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override
    {
        if (!readable(fd_, timeout))
            return 0;
        const ssize_t count = ::recv(fd_, buffer, size, 0);
        // An orderly close (0) and an error (-1) both come back as 0, the same value as a
        // time-out.
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }

private:
    int fd_;
};

// A TCP socket that mbedtls_net calls can use, closed when it goes.
struct NetSocket {
    explicit NetSocket(int fd) { net.fd = fd; }
    ~NetSocket() { mbedtls_net_free(&net); }
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;
    mbedtls_net_context net;
};

// `socket_` is declared before `tls_`, so it is built first and destroyed last. `tls_` keeps a
// pointer to `socket_.net` for its whole life.
class TlsChannel final : public Channel {
public:
    TlsChannel(const std::string& address, std::uint16_t port)
        : socket_(connectSocket(address, port)), tls_(&socket_.net, mbedtls_net_send, mbedtls_net_recv_timeout)
    {
    }

    bool write(const Bytes& bytes) override { return tls_.write(bytes); }
    std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override
    {
        return tls_.read(buffer, size, timeout);
    }

private:
    NetSocket socket_;
    TlsClientEnd tls_;
};

// Writes little-endian into bytes that already exist; the caller must have sized the buffer.
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// at() throws on a short buffer. The top byte is widened to 32 bits before the shift by 24, so it
// cannot land in the sign bit of an int.
std::uint32_t u32(const Bytes& bytes, std::size_t offset)
{
    return bytes.at(offset) | bytes.at(offset + 1) << 8 | bytes.at(offset + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

// LZ4_decompress_safe returns the decoded byte count or a negative value. Anything but exactly
// `uncompressedSize` bytes is treated as a bad block.
Bytes Frame::message() const
{
    if (compressedSize == 0)
        return body;
    Bytes decoded(uncompressedSize);
    const int count = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                          reinterpret_cast<char*>(decoded.data()), static_cast<int>(body.size()),
                                          static_cast<int>(decoded.size()));
    if (count != static_cast<int>(uncompressedSize))
        throw std::runtime_error("bad LZ4 block");
    return decoded;
}

Bytes message(std::uint8_t type, const Bytes& payload)
{
    Bytes bytes(33, 0);
    bytes[0] = type;
    // The payload length goes at byte 29, and bytes 1 to 28 stay 0.
    putU32(bytes, 29, static_cast<std::uint32_t>(payload.size()));
    testsupport::appendBytes(bytes, payload);
    return bytes;
}

Bytes plainFrame(const Bytes& message)
{
    Bytes frame(8, 0);
    // The compressed size stays 0, which marks the body as uncompressed.
    putU32(frame, 4, static_cast<std::uint32_t>(message.size()));
    testsupport::appendBytes(frame, message);
    return frame;
}

Bytes loginPayload(const std::string& clientName, const std::string& hostName)
{
    Bytes payload(132, 0);
    std::copy(clientName.begin(), clientName.end(), payload.begin());
    std::copy(hostName.begin(), hostName.end(), payload.begin() + 64);
    payload[128] = 6;
    payload[129] = 0;
    payload[130] = 2;
    payload[131] = 6;
    return payload;
}

TestClient::TestClient(const std::string& address, std::uint16_t port)
    : channel_(std::make_unique<PlainChannel>(connectSocket(address, port)))
{
}

TestClient::TestClient(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

TestClient::~TestClient() = default;

// Loops because a single read may return fewer bytes than asked. The time-out applies to each
// read, not to the whole count. Any 0 gives up and drops the bytes read so far.
std::optional<Bytes> TestClient::readExactly(std::size_t count, std::chrono::milliseconds timeout)
{
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = channel_->read(bytes.data() + done, count - done, timeout);
        if (got == 0)
            return std::nullopt;
        done += got;
    }
    return bytes;
}

std::optional<Frame> TestClient::readFrame(std::chrono::milliseconds timeout)
{
    const auto header = readExactly(8, timeout);
    if (!header)
        return std::nullopt;
    Frame frame{u32(*header, 0), u32(*header, 4), {}};
    // Reads a body of the compressed size when that is nonzero, else of the uncompressed size. The
    // body is stored undecoded; Frame::message() decodes it.
    auto body = readExactly(frame.compressedSize != 0 ? frame.compressedSize : frame.uncompressedSize, timeout);
    if (!body)
        return std::nullopt;
    frame.body = std::move(*body);
    return frame;
}

Bytes TestClient::readUntilClosed(std::chrono::milliseconds timeout)
{
    Bytes bytes;
    std::uint8_t buffer[4096];
    // Stops at the first 0, which is either a close or `timeout` with no data, so the two cannot
    // be told apart.
    while (const std::size_t got = channel_->read(buffer, sizeof(buffer), timeout))
        bytes.insert(bytes.end(), buffer, buffer + got);
    return bytes;
}

std::unique_ptr<Channel> connectTls(const std::string& address, std::uint16_t port)
{
    return std::make_unique<TlsChannel>(address, port);
}

}  // namespace testclient
