/*
 * Implements the TCP transport on POSIX sockets. It either dials through TcpDial or adopts a
 * socket that a server opened, then reads and writes either plainly and blocking or through the
 * TLS send, receive and wait overrides. replaceSocket swaps the descriptor under socketLock, so
 * close() on another thread only shuts the current socket down. Only freeSSL and the destructor
 * close it. Both connect paths return an empty text on success and the words of the failure
 * otherwise.
 */
#include "net/TCPTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "app/AddressText.h"
#include "app/Application.h"
#include "app/Log.h"

namespace {

// How long one address may take to answer a dial, and how long the name look-up of a plain
// dial may take (a TLS dial's look-up has what is left of the set-up time).
constexpr std::chrono::milliseconds dialTime{7000};
constexpr std::chrono::milliseconds lookupTime{20000};

// Clears O_NONBLOCK and keeps the other status flags; returns false when either fcntl call fails.
bool setBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// MSG_WAITALL, except on Linux 5.1, whose waiting receive is unreliable.
int chooseRecvFlags()
{
    // Release "5.1.0" parses as 5 and 1 and gives 0, while "5.10.2" gives minor 10 and keeps
    // MSG_WAITALL. So does a release that uname or sscanf cannot read.
    utsname name{};
    int major = 0;
    int minor = 0;
    if (uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 && major == 5 && minor == 1)
        return 0;
    return MSG_WAITALL;
}

bool isMacAddress(const wxString& host)
{
    // Checks only the length and the colons at 2, 5, 8, 11 and 14, not the digits, so any
    // 17-character text of the shape "00:11:22:33:44:55" counts.
    if (host.length() != 17)
        return false;
    for (std::size_t i : {2, 5, 8, 11, 14})
        if (host[i] != ':')
            return false;
    return true;
}

} // namespace

TCPTransport::TCPTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                           std::chrono::milliseconds tlsSetUpTime)
    : Transport(application, host, port, tls), tlsSetUpTime(tlsSetUpTime), recvFlags(chooseRecvFlags())
{
}

// Takes the descriptor out of `socket`; `accepted` keeps needsConnect false for good, even after a
// TLS freeSSL has closed the socket.
TCPTransport::TCPTransport(UniqueFd socket, Application* application, const wxString& host, std::int32_t port,
                           bool tls)
    : Transport(application, host, port, tls), descriptor(socket.release()), accepted(true),
      recvFlags(chooseRecvFlags())
{
}

TCPTransport::~TCPTransport()
{
    // The session is freed before the socket is closed. With TLS, freeSSL closes the socket
    // itself, and the replaceSocket after it then finds -1 and closes nothing.
    freeSSL();
    replaceSocket(UniqueFd());
}

void TCPTransport::replaceSocket(UniqueFd socket)
{
    std::lock_guard<std::mutex> guard(socketLock);
    const int previous = descriptor.exchange(socket.release());
    if (previous >= 0)
        ::close(previous);
}

wxString TCPTransport::connect()
{
    return tls ? connectSSL() : connectNormal();
}

DialResult TCPTransport::dialServer(const DialRequest& request)
{
    DialResult result = dial.run(request);
    // Only a successful dial replaces the socket; on failure any earlier socket stays in place.
    if (result.failure == DialFailure::none)
        replaceSocket(std::move(result.socket));
    return result;
}

wxString TCPTransport::connectNormal()
{
    const wxString portText = wxString::Format("%d", port);
    if (isMacAddress(host)) {
        QN_LOG_MESSAGE("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    const auto now = std::chrono::steady_clock::now();
    // The look-up may last until 20 s after now, while each address gets dialTime (7 s) to answer.
    // AI_NUMERICSERV fits because the port is the decimal text made above.
    const DialRequest request{std::string(hostWithoutBrackets(host).mb_str()), std::string(portText.mb_str()),
                              AI_ADDRCONFIG | AI_NUMERICSERV, true, true, dialTime, now + lookupTime, lookupShare};
    const DialResult result = dialServer(request);
    if (result.failure == DialFailure::lookup) {
        wxString shownHost = host;
        shownHost.Replace("%", "%%"); // the text is logged later and must not act as a format
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", gai_strerror(result.lookupError),
                                shownHost, portText);
    }
    if (result.failure != DialFailure::none)
        return wxString::Format("Could not connect to %s:%d", host, port);
    return "";
}

wxString TCPTransport::tlsErrorText(const char* format, int code) const
{
    // Prints the magnitude after the fixed minus sign: a code of -0x2700 and one of 0x2700 both
    // read "-0x2700".
    return wxString::Format(format, code < 0 ? -code : code, host, port, tlsLibraryErrorText(code));
}

wxString TCPTransport::tlsFailureText(const wxString& prefix, TlsFailure failure, int code,
                                      const wxString& path) const
{
    // Failures to load the configured files carry no prefix. Seed, config-defaults, setup and
    // handshake failures begin with `prefix`, which is "Reverse SSL " on an accepted socket.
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
        // Built directly rather than through tlsErrorText because it also names the key file
        // `path`.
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
    // The deadline is fixed before the dial, so the look-up, the dial and the handshake together
    // share one tlsSetUpTime.
    const TlsSetUpLimit limit{std::chrono::steady_clock::now() + tlsSetUpTime, nullptr};
    const wxString serverHost = hostWithoutBrackets(host);
    const wxScopedCharBuffer serverName = serverHost.utf8_str(); // may point into serverHost
    const auto dialTheServer = [&]() -> wxString {
        // A key password may have taken some of the time the dial would have.
        const DialRequest request{serverName.data(), std::to_string(port), 0, false, false, dialTime,
                                  limit.deadline, lookupShare};
        const DialResult result = dialServer(request);
        // Each dial failure maps to the mbedtls net error that the text shows: a look-up failure
        // reads as unknown host, and a failed connect, or any other value, reads as connect
        // failed.
        switch (result.failure) {
        case DialFailure::none:
            return "";
        case DialFailure::lookup:
            return tlsErrorText("Error -0x%04x calling ssl net connect to %s:%d, %s", MBEDTLS_ERR_NET_UNKNOWN_HOST);
        case DialFailure::socket:
            return tlsErrorText("Error -0x%04x calling ssl net connect to %s:%d, %s", MBEDTLS_ERR_NET_SOCKET_FAILED);
        case DialFailure::connect:
            break;
        }
        return tlsErrorText("Error -0x%04x calling ssl net connect to %s:%d, %s", MBEDTLS_ERR_NET_CONNECT_FAILED);
    };
    return setUpTls(limit, failureTexts(""), serverName.data(), dialTheServer);
}

// Runs off the listener thread: a server that stalls in its handshake holds up nobody else.
bool TCPTransport::setupPassedInSecureSocket(std::chrono::steady_clock::time_point deadline,
                                             const std::atomic<bool>& abandon)
{
    const wxString prefix = "Reverse SSL ";
    // On an accepted socket there is nothing to dial, so this step only clears O_NONBLOCK; its
    // failure code -1 prints as "-0x0001".
    const auto makeBlocking = [&]() -> wxString {
        // The socket stays blocking for plain use; TLS drives it without blocking.
        if (setBlocking(descriptor))
            return "";
        return prefix + tlsErrorText("Error -0x%04x setting ssl blocking when connect to %s:%d, %s", -1);
    };
    const wxString error = setUpTls(TlsSetUpLimit{deadline, &abandon}, failureTexts(prefix), nullptr, makeBlocking);
    if (error.empty())
        return true;
    QN_LOG_MESSAGE("%s", error);
    return false;
}

int TCPTransport::tlsSend(const unsigned char* buffer, std::size_t length)
{
    // MSG_DONTWAIT makes this one call non-blocking while the socket itself stays blocking;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t sent = ::send(descriptor, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return int(sent);
    // A full buffer or an interrupted call becomes WANT_WRITE, the code for trying again once the
    // socket is writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::tlsRecv(unsigned char* buffer, std::size_t length)
{
    // A return of 0, the peer having closed its side, passes through unchanged; no data yet and
    // EINTR become WANT_READ.
    const ssize_t received = ::recv(descriptor, buffer, length, MSG_DONTWAIT);
    if (received >= 0)
        return int(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TCPTransport::tlsWait(int want, int timeoutMs)
{
    pollfd entry{descriptor, short(want == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready;
    do
        ready = poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    // True when poll reports the socket, which includes POLLERR and POLLHUP, so the next send or
    // receive meets the error; false on timeout or a failed poll.
    return ready > 0;
}

std::int32_t TCPTransport::recv(void* buffer, std::size_t length)
{
    // Only ENOBUFS is retried: up to 16 tries 333 ms apart, so at most 15 pauses of about 5 s in
    // all. Each retry logs an error.
    constexpr int attempts = 16;
    for (int attempt = 1;; ++attempt) {
        // With MSG_WAITALL the call waits for all `length` bytes unless the peer closes, an error
        // occurs or a signal arrives; with 0 it returns whatever has arrived.
        const ssize_t result = ::recv(descriptor, buffer, length, recvFlags);
        if (result >= 0 || errno != ENOBUFS || attempt == attempts)
            return std::int32_t(result);
        QN_LOG_ERROR("tcp recv unable to allocate buffer, you are running out of resources!");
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
    closeTls();
    dial.cancel();
    // Shutting down wakes every thread blocked on the socket. The descriptor itself is closed
    // only by freeSSL or the destructor, once no thread can still be using it, so that its
    // number cannot be reused under a late read.
    std::lock_guard<std::mutex> guard(socketLock);
    if (descriptor >= 0)
        shutdown(descriptor, SHUT_RDWR);
}

void TCPTransport::freeSSL()
{
    Transport::freeSSL();
    // Only the TLS socket is closed here. A dialled TLS transport then has descriptor -1, so
    // needsConnect is true again, while a plain socket outlives the session.
    if (tls)
        replaceSocket(UniqueFd());
}

std::int32_t TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    // Answers ENOTCONN, without touching the socket, until the connection is up and, with TLS, the
    // handshake has finished.
    if (!connection || !connection->isConnected() || (tls && !tlsReady()))
        return ENOTCONN;
    std::lock_guard<std::mutex> guard(socketLock);
    return getpeername(descriptor, address, length);
}
