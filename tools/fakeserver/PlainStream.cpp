/*
 * Maps recv and send on a socket onto IoResult, with a temporary stall kept apart from an end of
 * stream or an error.
 */
#include "fakeserver/PlainStream.h"

#include <sys/socket.h>

#include <cerrno>

namespace fakeserver {

namespace {

IoResult resultOf(ssize_t count, IoStatus wouldBlock)
{
    if (count > 0)
        return {IoStatus::Done, static_cast<std::size_t>(count)};
    if (count == 0)
        return {IoStatus::Closed};
    // A stall or an interrupted call is reported as the caller's retry status, so the caller waits
    // and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return {wouldBlock};
    return {IoStatus::Failed};
}

}  // namespace

IoResult PlainStream::read(std::span<std::uint8_t> buffer)
{
    return resultOf(::recv(socket_.get(), buffer.data(), buffer.size(), 0), IoStatus::WantRead);
}

IoResult PlainStream::write(std::span<const std::uint8_t> bytes)
{
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, which is reported as Failed,
    // instead of raising SIGPIPE.
    const ssize_t count = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A zero count from send is not an end of stream, so it is reported as a retry rather than as
    // Closed.
    if (count == 0)
        return {IoStatus::WantWrite};
    return resultOf(count, IoStatus::WantWrite);
}

void PlainStream::shutdown()
{
    ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace fakeserver
