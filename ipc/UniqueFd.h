#pragma once
// Ownership of one file descriptor for the control channel's code.

#include <cerrno>
#include <unistd.h>
#include <utility>

// Owns one file descriptor and closes it exactly once. Closing keeps errno, so that a
// failure can still be reported after the descriptor has gone.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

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
