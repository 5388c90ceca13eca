/*
 * Wraps POSIX sockets for the server. UniqueFd owns a descriptor; listenTcp() and connectTcp()
 * build sockets from numeric addresses and close them through UniqueFd when a step throws.
 * localPort() reads a bound port back, and waitForSocket() polls a socket together with a wake-up
 * descriptor so that another thread can interrupt the wait.
 */
#include "fakeserver/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace fakeserver {

namespace {

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Fills the socket address for a numeric IPv4 or IPv6 address; returns its length.
socklen_t socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& storage)
{
    // Zeroed so that unused fields, such as the IPv6 flow info and scope, are 0.
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    throw std::invalid_argument("not a numeric IP address: " + address);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this check, self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

UniqueFd listenTcp(const std::string& address, std::uint16_t port)
{
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    // On any later throw, fd's destructor closes the socket.
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throwErrno("socket");
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
        throwErrno("bind " + address + ":" + std::to_string(port));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        throwErrno("listen");
    return fd;
}

UniqueFd connectTcp(const std::string& address, std::uint16_t port, int timeoutMs, const std::string& source)
{
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throwErrno("socket");
    if (!source.empty()) {
        sockaddr_storage local;
        const socklen_t localLength = socketAddress(source, 0, local);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), localLength) != 0)
            throwErrno("bind " + source);
    }
    // On a non-blocking socket, connect usually fails with EINPROGRESS. An immediate success skips
    // the wait below.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS)
            throwErrno("connect " + address + ":" + std::to_string(port));
        pollfd entry{fd.get(), POLLOUT, 0};
        int ready;
        // An interrupted poll restarts with the full time-out.
        while ((ready = ::poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        // Stays ETIMEDOUT when poll timed out or failed. When the socket became writable, SO_ERROR
        // gives the real outcome, which is 0 on success.
        int error = ETIMEDOUT;
        socklen_t size = sizeof(error);
        if (ready == 1)
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            errno = error;
            throwErrno("connect " + address + ":" + std::to_string(port));
        }
    }
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

std::uint16_t localPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        throwErrno("getsockname");
    // The family that getsockname reports chooses which structure layout holds the port.
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

SocketWait waitForSocket(int fd, bool forWriting, int wakeFd)
{
    pollfd fds[2] = {{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
    // Waits without a time-out; only an interruption by a signal is retried.
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR)
            return SocketWait::Failed;
    }
    // Checked first, so the wake-up wins when both descriptors are ready. Any event on fd,
    // including an error or hang-up, counts as Ready, and the caller's next read or write reports
    // it.
    if (fds[1].revents & POLLIN)
        return SocketWait::Woken;
    return SocketWait::Ready;
}

}  // namespace fakeserver
