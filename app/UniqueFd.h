#pragma once
// Ownership of one file descriptor. Plain POSIX, so that every library of the client can hold
// its descriptors in it, the rendezvous module too.

#include <cerrno>
#include <unistd.h>
#include <utility>

// Owns one file descriptor and closes it exactly once. Closing keeps errno, so that a
// failure can still be reported after the descriptor has gone.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

    // Gives the descriptor to a new owner; this holder is empty afterwards.
    int release() { return std::exchange(fd, -1); }

    void reset()
    {
        if (fd < 0)
            return;
        const int savedErrno = errno;
        ::close(fd);
        fd = -1;
        errno = savedErrno;
    }

private:
    int fd = -1;
};
