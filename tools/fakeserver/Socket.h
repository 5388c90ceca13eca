#pragma once

#include <cstdint>
#include <string>

namespace fakeserver {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// A listening TCP socket on a numeric address (such as "127.0.0.1" or "::1"); port 0 lets the
// system choose. Throws std::system_error or std::invalid_argument.
UniqueFd listenTcp(const std::string& address, std::uint16_t port);
std::uint16_t localPort(int fd);
// A TCP connection to a numeric address, from the numeric `source` address when one is
// given, waiting for it at most `timeoutMs`; the socket is non-blocking and without send
// delay. Throws std::system_error or std::invalid_argument.
UniqueFd connectTcp(const std::string& address, std::uint16_t port, int timeoutMs, const std::string& source = "");
enum class SocketWait { Ready, Woken, Failed };
// Waits until the descriptor is readable (or writable) or the wake-up descriptor is readable.
SocketWait waitForSocket(int fd, bool forWriting, int wakeFd);

}  // namespace fakeserver
