#include "app/WholeBuffer.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace {

// `io` is read or write; `none` is the error of a call that moved no byte.
template <typename Byte, typename Io>
int moveWhole(Io io, int fd, Byte* at, std::size_t length, int none)
{
    while (length > 0) {
        const ssize_t moved = io(fd, at, length);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0)
            return errno;
        if (moved == 0)
            return none;
        at += moved;
        length -= static_cast<std::size_t>(moved);
    }
    return 0;
}

} // namespace

int writeWholeBuffer(int fd, const void* bytes, std::size_t length)
{
    return moveWhole(::write, fd, static_cast<const std::uint8_t*>(bytes), length, EIO);
}

int readWholeBuffer(int fd, void* bytes, std::size_t length)
{
    return moveWhole(::read, fd, static_cast<std::uint8_t*>(bytes), length, ENODATA);
}
