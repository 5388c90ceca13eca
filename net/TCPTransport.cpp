#include "net/TCPTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <wx/log.h>

#include "app/AddressText.h"
#include "app/Application.h"

namespace {

constexpr int dialTimeoutMs = 7000;

// MSG_WAITALL, except on Linux 5.1, whose waiting receive is unreliable.
int chooseRecvFlags()
{
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 && major == 5 && minor == 1)
        return 0;
    return MSG_WAITALL;
}

bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits for a non-blocking connect; true when it succeeded.
bool awaitConnect(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool isMacAddress(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (std::size_t i : {2, 5, 8, 11, 14})
        if (host[i] != ':')
            return false;
    return true;
}

// A dial in the style of Mbed TLS's own connect, with a time-out. Once a connect is under
// way, no further address is tried. The context's descriptor is set and cleared under
// `lockContext`: a close from another thread shuts a dial in progress down through it, and
// must never see a number that has already been closed (and may be reused). A dial that
// `closed` reports closed before its socket was there to shut down gives up.
int mbedtls_net_connect_timeout(mbedtls_net_context* context, const char* host, const char* port, int protocol,
                                std::uint32_t timeoutMs,
                                const std::function<std::unique_lock<std::mutex>()>& lockContext,
                                const std::function<bool()>& closed)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = protocol == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    const auto closeContext = [&] {
        auto guard = lockContext();
        ::close(context->fd);
        context->fd = -1;
    };
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (addrinfo* address = list; address; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        bool closedFirst;
        {
            auto guard = lockContext();
            context->fd = fd;
            closedFirst = closed();
        }
        const auto fail = [&] {
            closeContext();
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
        };
        if (closedFirst || !setBlocking(fd, false)) {
            fail();
            break;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        if (errno == EINPROGRESS) {
            if (awaitConnect(fd, timeoutMs ? int(timeoutMs) : -1))
                result = 0;
            else
                fail();
            break;
        }
        fail();
    }
    freeaddrinfo(list);
    if (result == 0 && !setBlocking(context->fd, true)) {
        closeContext();
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return result;
}

} // namespace

TCPTransport::TCPTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                           std::chrono::milliseconds tlsSetUpTime)
    : Transport(application, host, port, tls), tlsSetUpTime(tlsSetUpTime), recvFlags(chooseRecvFlags())
{
    mbedtls_net_init(&net);
}

TCPTransport::TCPTransport(UniqueFd socket, Application* application, const wxString& host, std::int32_t port,
                           bool tls)
    : Transport(application, host, port, tls), accepted(true), recvFlags(chooseRecvFlags())
{
    mbedtls_net_init(&net);
    if (tls)
        acceptedTlsSocket = std::move(socket);
    else
        descriptor = socket.release();
}

TCPTransport::~TCPTransport()
{
    freeSSL();
    if (descriptor >= 0)
        ::close(descriptor);
    acceptedTlsSocket.reset();
}

wxString TCPTransport::connect()
{
    return tls ? connectSSL() : connectNormal();
}

wxString TCPTransport::connectNormal()
{
    const wxString portText = wxString::Format("%d", port);
    if (isMacAddress(host)) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const int resolved = getaddrinfo(hostWithoutBrackets(host).mb_str(), portText.mb_str(), &hints, &list);
    if (resolved != 0) {
        wxString shownHost = host;
        shownHost.Replace("%", "%%"); // the text is logged later and must not act as a format
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", gai_strerror(resolved), shownHost,
                                portText);
    }

    for (addrinfo* address = list; address && descriptor < 0; address = address->ai_next) {
        UniqueFd socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!socket) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE)
                wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", error);
            else if (error == ENOBUFS || error == ENOMEM)
                wxLogMessage("No memory is available when creating stock in TCP transport, error %d", error);
            continue;
        }
        const int fd = socket.get();
        const int on = 1;
        const bool connected = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
                               setBlocking(fd, false) &&
                               (::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ||
                                (errno == EINPROGRESS && awaitConnect(fd, dialTimeoutMs))) &&
                               setBlocking(fd, true);
        if (connected)
            descriptor = socket.release();
    }
    freeaddrinfo(list);
    if (descriptor < 0)
        return wxString::Format("Could not connect to %s:%d", host, port);
    return "";
}

wxString TCPTransport::tlsErrorText(const char* format, int code) const
{
    return wxString::Format(format, code < 0 ? -code : code, host, port, tlsLibraryErrorText(code));
}

wxString TCPTransport::tlsFailureText(const wxString& prefix, TlsFailure failure, int code,
                                      const wxString& path) const
{
    switch (failure) {
    case TlsFailure::noCaFile:
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Servers->Advanced Settings->Certificate Authority File",
                                host, port);
    case TlsFailure::caFile:
        return tlsErrorText("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
                            "setting USB Servers->Advanced Settings->Certificate Authority File",
                            code);
    case TlsFailure::clientCertificate:
        return tlsErrorText("Error -0x%04x loading client certificate when connecting to %s:%d, %s", code);
    case TlsFailure::clientKey:
        return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                -code, path, host, port, tlsLibraryErrorText(code));
    case TlsFailure::seed:
        return prefix + tlsErrorText("Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", code);
    case TlsFailure::configDefaults:
        return prefix +
               tlsErrorText("Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s", code);
    case TlsFailure::setup:
        return prefix + tlsErrorText("Error -0x%04x calling ssl setup when connecting to %s:%d, %s", code);
    case TlsFailure::handshake:
        return prefix + tlsErrorText("Error -0x%04x during SSL handshake when connecting to %s:%d, %s", code);
    }
    return "";
}

TlsFailureText TCPTransport::failureTexts(const wxString& prefix) const
{
    return [this, prefix](TlsFailure failure, int code, const wxString& path) {
        return tlsFailureText(prefix, failure, code, path);
    };
}

// The whole set-up runs against one deadline; a close from another thread ends it at once.
wxString TCPTransport::connectSSL()
{
    const TlsSetUpLimit limit{std::chrono::steady_clock::now() + tlsSetUpTime, nullptr};
    const TlsFailureText texts = failureTexts("");
    wxString error = tlsSession.loadCredentials(application, host, port, texts, limit);
    if (!error.empty())
        return error;
    {
        auto guard = tlsSession.lock();
        mbedtls_net_free(&net); // a repeated connect starts from a fresh socket
    }
    error = tlsSession.seedRandom(texts);
    if (!error.empty())
        return error;

    const wxString serverHost = hostWithoutBrackets(host);
    const wxScopedCharBuffer serverName = serverHost.utf8_str(); // may point into serverHost
    char portText[6];
    std::snprintf(portText, sizeof portText, "%d", port);
    // A key password may have taken some of the time the dial would have.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.deadline -
                                                                            std::chrono::steady_clock::now());
    const auto dialMs = std::uint32_t(std::clamp<long long>(left.count(), 1, dialTimeoutMs));
    const int result =
        mbedtls_net_connect_timeout(&net, serverName.data(), portText, MBEDTLS_NET_PROTO_TCP, dialMs,
                                    [this] { return tlsSession.lock(); }, [this] { return tlsSession.isClosing(); });
    if (result != 0)
        return tlsErrorText("Error -0x%04x calling ssl net connect to %s:%d, %s", result);
    return startClientSession("", serverName.data(), limit);
}

// Runs off the listener thread: a server that stalls in its handshake holds up nobody else.
bool TCPTransport::setupPassedInSecureSocket(std::chrono::steady_clock::time_point deadline,
                                             const std::atomic<bool>& abandon)
{
    const wxString prefix = "Reverse SSL ";
    const TlsSetUpLimit limit{deadline, &abandon};
    wxString error = tlsSession.loadCredentials(application, host, port, failureTexts(prefix), limit);
    if (error.empty()) {
        {
            auto guard = tlsSession.lock();
            net.fd = acceptedTlsSocket.release(); // the TLS socket owns it from now on
        }
        error = tlsSession.seedRandom(failureTexts(prefix));
        if (error.empty())
            error = startClientSession(prefix, nullptr, limit);
    }
    if (error.empty())
        return true;
    wxLogMessage("%s", error);
    return false;
}

wxString TCPTransport::startClientSession(const wxString& prefix, const char* serverName,
                                          const TlsSetUpLimit& limit)
{
    const int result = mbedtls_net_set_block(&net);
    if (result != 0)
        return prefix + tlsErrorText("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", result);
    // The socket stays blocking for plain use; TLS drives it without blocking (see the header).
    return tlsSession.handshake(serverName, limit, failureTexts(prefix));
}

int TCPTransport::tlsSend(const unsigned char* buffer, std::size_t length)
{
    const ssize_t sent = ::send(net.fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return int(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::tlsRecv(unsigned char* buffer, std::size_t length)
{
    const ssize_t received = ::recv(net.fd, buffer, length, MSG_DONTWAIT);
    if (received >= 0)
        return int(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TCPTransport::tlsWait(int want, int timeoutMs)
{
    pollfd entry{net.fd, short(want == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready;
    do
        ready = poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

std::int32_t TCPTransport::sslRecv(void* buffer, std::size_t length)
{
    return tlsSession.read(buffer, length);
}

std::int32_t TCPTransport::sslSend(const void* buffer, std::size_t length)
{
    return tlsSession.write(buffer, length);
}

std::int32_t TCPTransport::recv(void* buffer, std::size_t length)
{
    constexpr int attempts = 16;
    for (int attempt = 1;; ++attempt) {
        const ssize_t result = ::recv(descriptor, buffer, length, recvFlags);
        if (result >= 0 || errno != ENOBUFS || attempt == attempts)
            return std::int32_t(result);
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
    }
}

std::int32_t TCPTransport::send(const void* buffer, std::size_t length, bool more)
{
    return std::int32_t(::send(descriptor, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

std::int32_t TCPTransport::sendParts(std::span<const iovec> parts, bool more)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts.data());
    message.msg_iovlen = parts.size();
    return std::int32_t(::sendmsg(descriptor, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

void TCPTransport::close()
{
    tlsSession.close();
    {
        // Shutting down wakes every thread blocked on the socket. The descriptor itself is
        // closed only by freeSSL or the destructor, once no thread can still be using it, so
        // that its number cannot be reused under a late read.
        auto guard = tlsSession.lock();
        if (net.fd >= 0)
            shutdown(net.fd, SHUT_RDWR);
    }
    if (descriptor >= 0)
        shutdown(descriptor, SHUT_RDWR);
}

void TCPTransport::freeSSL()
{
    tlsSession.release();
    auto guard = tlsSession.lock();
    mbedtls_net_free(&net);
}

wxString TCPTransport::getPeerCertificateInfo()
{
    return tlsSession.peerCertificateInfo();
}

std::int32_t TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    if (!connection || !connection->isConnected())
        return ENOTCONN;
    auto guard = tlsSession.lock();
    const int fd = tls ? (tlsSession.ready() ? net.fd : -1) : descriptor.load();
    return getpeername(fd, address, length);
}
