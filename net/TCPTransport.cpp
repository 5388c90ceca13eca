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
#include <condition_variable>
#include <cstring>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <thread>
#include <wx/log.h>

#include "app/AddressText.h"
#include "app/Application.h"
#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/MessageTexts.h"
#include "app/ThreadEvents.h"
#include "net/KeyPasswordCache.h"

namespace {

constexpr int dialTimeoutMs = 7000;
constexpr int handshakeWaitMs = 5000;
// How often a handshake that may be abandoned looks at its flag.
constexpr int abandonCheckMs = 250;
// How long a TLS read or write waits for its socket before it looks at `closing` again.
constexpr int tlsWaitMs = 1500;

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

wxString libraryErrorText(int code)
{
    char text[256];
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}

// A dial in the style of Mbed TLS's own connect, with a time-out. Once a connect is under
// way, no further address is tried.
int mbedtls_net_connect_timeout(mbedtls_net_context* context, const char* host, const char* port, int protocol,
                                std::uint32_t timeoutMs)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = protocol == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (addrinfo* address = list; address; address = address->ai_next) {
        context->fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (context->fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        const auto fail = [&] {
            ::close(context->fd);
            context->fd = -1;
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
        };
        if (!setBlocking(context->fd, false)) {
            fail();
            break;
        }
        if (::connect(context->fd, address->ai_addr, address->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        if (errno == EINPROGRESS) {
            if (awaitConnect(context->fd, timeoutMs ? int(timeoutMs) : -1))
                result = 0;
            else
                fail();
            break;
        }
        fail();
    }
    freeaddrinfo(list);
    if (result == 0 && !setBlocking(context->fd, true)) {
        ::close(context->fd);
        context->fd = -1;
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return result;
}

} // namespace

TCPTransport::TCPTransport(Application* application, const wxString& host, std::int32_t port, bool tls)
    : Transport(application, host, port, tls), recvFlags(chooseRecvFlags())
{
}

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, std::int32_t port, bool tls)
    : Transport(application, host, port, tls), accepted(true), recvFlags(chooseRecvFlags())
{
    if (tls)
        acceptedTlsSocket = socket;
    else
        descriptor = socket;
}

TCPTransport::~TCPTransport()
{
    freeSSL();
    if (descriptor >= 0)
        ::close(descriptor);
    if (acceptedTlsSocket >= 0)
        ::close(acceptedTlsSocket);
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
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE)
                wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", error);
            else if (error == ENOBUFS || error == ENOMEM)
                wxLogMessage("No memory is available when creating stock in TCP transport, error %d", error);
            continue;
        }
        const int on = 1;
        const bool connected = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
                               setBlocking(fd, false) &&
                               (::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ||
                                (errno == EINPROGRESS && awaitConnect(fd, dialTimeoutMs))) &&
                               setBlocking(fd, true);
        if (connected)
            descriptor = fd;
        else
            ::close(fd);
    }
    freeaddrinfo(list);
    if (descriptor < 0)
        return wxString::Format("Could not connect to %s:%d", host, port);
    return "";
}

wxString TCPTransport::tlsErrorText(const char* format, int code) const
{
    return wxString::Format(format, code < 0 ? -code : code, host, port, libraryErrorText(code));
}

// On a failure the random generator goes at once; the other TLS objects stay until freeSSL.
wxString TCPTransport::failTls(const wxString& prefix, const char* format, int code)
{
    if (randomSeeded) {
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        randomSeeded = false;
    }
    return tlsErrorText((prefix + format).utf8_str(), code);
}

wxString TCPTransport::seedRandom(const wxString& prefix)
{
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    randomSeeded = true;
    const int result = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (result != 0)
        return failTls(prefix, "Error -0x%04x calling ssl entropy seed when connect to %s:%d, %s", result);
    return "";
}

wxString TCPTransport::connectSSL()
{
    bool ok = false;
    wxString error = initSSL(ok);
    if (!ok)
        return error;
    error = seedRandom("");
    if (!error.empty())
        return error;

    const wxString serverHost = hostWithoutBrackets(host);
    const wxScopedCharBuffer serverName = serverHost.utf8_str(); // may point into serverHost
    char portText[6];
    std::snprintf(portText, sizeof portText, "%d", port);
    const int result =
        mbedtls_net_connect_timeout(&net, serverName.data(), portText, MBEDTLS_NET_PROTO_TCP, dialTimeoutMs);
    if (result != 0)
        return failTls("", "Error -0x%04x calling ssl net connect to %s:%d, %s", result);
    return startClientSession("", serverName.data(), std::chrono::steady_clock::time_point::max(), nullptr);
}

// Runs off the listener thread: a server that stalls in its handshake holds up nobody else.
bool TCPTransport::setupPassedInSecureSocket(std::chrono::steady_clock::time_point deadline,
                                             const std::atomic<bool>& abandon)
{
    const wxString prefix = "Reverse SSL ";
    bool ok = false;
    wxString error = initSSL(ok);
    if (ok) {
        {
            std::lock_guard<std::mutex> guard(tlsLock);
            net.fd = acceptedTlsSocket; // the TLS socket owns it from now on
            acceptedTlsSocket = -1;
        }
        error = seedRandom(prefix);
        if (error.empty())
            error = startClientSession(prefix, nullptr, deadline, &abandon);
    }
    if (error.empty())
        return true;
    wxLogMessage("%s", error);
    return false;
}

wxString TCPTransport::startClientSession(const wxString& prefix, const char* serverName,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::atomic<bool>* abandon)
{
    int result = mbedtls_net_set_block(&net);
    if (result != 0)
        return failTls(prefix, "Error -0x%04x setting ssl blocking when connect to %s:%d, %s", result);
    result = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0)
        return failTls(prefix, "Error -0x%04x setting ssl config defaults when connecting to %s:%d, %s", result);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    result = mbedtls_ssl_setup(&ssl, &config);
    if (result == 0 && serverName)
        result = mbedtls_ssl_set_hostname(&ssl, serverName);
    if (result != 0)
        return failTls(prefix, "Error -0x%04x calling ssl setup when connecting to %s:%d, %s", result);
    // The socket stays blocking for plain use; TLS drives it without blocking (see the header).
    mbedtls_ssl_set_bio(&ssl, this, bioSend, bioRecv, nullptr);

    // Without an abandon flag a handshake ends when the peer is silent for one whole wait;
    // with one it waits in short slices until the deadline, looking at the flag in between.
    while ((result = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
           result == MBEDTLS_ERR_SSL_WANT_WRITE) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (abandon && *abandon)) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
        const int waitMs = int(std::min<long long>(abandon ? abandonCheckMs : handshakeWaitMs, left.count()));
        if (!waitForSocket(result, waitMs) && !abandon) {
            result = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
    }
    if (result != 0)
        return failTls(prefix, "Error -0x%04x during SSL handshake when connecting to %s:%d, %s", result);
    std::lock_guard<std::mutex> guard(tlsLock);
    sessionReady = true;
    return "";
}

wxString TCPTransport::initSSL(bool& ok)
{
    ok = false;
    {
        std::lock_guard<std::mutex> guard(tlsLock);
        releaseTlsObjects(); // a repeated connect starts from fresh objects
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_x509_crt_init(&clientCertificate);
        mbedtls_x509_crt_init(&caChain);
        mbedtls_pk_init(&privateKey);
        tlsObjectsInitialised = true;
    }
    // The rest runs without the lock: it may wait for the user's key password, and no other
    // thread touches these objects before the handshake has succeeded.

    const wxString setting = application->configReadString("/General/SSLClientCert", "");
    if (!setting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(setting, host, port);
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", setting);
        wxLogMessage("Using ClientSSLCert at %s", path);
        const wxString error = loadClientCertificate(path);
        if (!error.empty())
            return error;
    }

    const wxString caFile = application->configReadString("/General/SSLCAFile", "");
    if (caFile.empty())
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Servers->Advanced Settings->Certificate Authority File",
                                host, port);
    const int result = mbedtls_x509_crt_parse_file(&caChain, caFile.utf8_str());
    if (result != 0)
        return tlsErrorText("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check the "
                            "setting USB Servers->Advanced Settings->Certificate Authority File",
                            result);
    mbedtls_ssl_conf_ca_chain(&config, &caChain, nullptr);
    ok = true;
    return "";
}

wxString TCPTransport::loadClientCertificate(const wxString& path)
{
    int result = mbedtls_x509_crt_parse_file(&clientCertificate, path.utf8_str());
    if (result != 0)
        return tlsErrorText("Error -0x%04x loading client certificate when connecting to %s:%d, %s", result);

    char password[passwordBufferSize] = "";
    const std::string cached = keyPasswordCache::lookup(path);
    std::strncpy(password, cached.c_str(), sizeof password - 1);
    int requestsLeft = 3;
    wxString error;
    for (;;) {
        result = mbedtls_pk_parse_keyfile(&privateKey, path.utf8_str(), password[0] ? password : nullptr);
        if (result == 0) {
            if (password[0])
                keyPasswordCache::store(path, password);
            result = mbedtls_ssl_conf_own_cert(&config, &clientCertificate, &privateKey);
            if (result != 0)
                error = tlsErrorText("Error -0x%04x loading client certificate when connecting to %s:%d, %s", result);
            break;
        }
        if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            if (requestsLeft-- == 0) {
                error = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogMessage("Password is required for Client Certificate %s", path);
            if (requestsLeft-- == 0) {
                error = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            error = wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                     -result, path, host, port, libraryErrorText(result));
            break;
        }
        requestKeyPassword(password);
    }
    mbedtls_platform_zeroize(password, sizeof password);
    return error;
}

wxString TCPTransport::selectAppropriateSSLClientCert(const wxString& setting, const wxString& host,
                                                      std::int32_t port)
{
    const wxString key = wxString::Format("%s:%u|", host, unsigned(port)).Lower();
    const wxString lowered = setting.Lower();
    for (std::size_t at = 0; at != wxString::npos && at < setting.length();) {
        if (lowered.compare(at, key.length(), key) == 0)
            return setting.Mid(at + key.length()).BeforeFirst(',');
        at = setting.find(',', at);
        if (at != wxString::npos)
            ++at;
    }
    for (const wxString& entry : wxSplit(setting, ',', '\0'))
        if (!entry.Contains("|"))
            return entry;
    return "";
}

void TCPTransport::requestKeyPassword(char (&password)[passwordBufferSize])
{
    std::memset(password, 0, sizeof password);
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;

    GetPasswordPayload request;
    request.prompt = translate("GET_SSL_PASSWORD");
    request.mutex = &mutex;
    request.condition = &condition;
    request.done = &done;
    request.answer = &answer;
    if (!postPayloadEvent(EVT_GET_SSL_PASSWORD, request))
        return; // shutting down: nobody will answer
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [&] { return done; });
    }
    wxCharBuffer text = answer.mb_str();
    if (text.length() < sizeof password)
        std::memcpy(password, text.data(), text.length());
    mbedtls_platform_zeroize(text.data(), text.length());
    answer.clear();
}

int TCPTransport::bioSend(void* context, const unsigned char* buffer, std::size_t length)
{
    auto* self = static_cast<TCPTransport*>(context);
    const ssize_t sent = ::send(self->net.fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return int(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    self->socketError = errno;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::bioRecv(void* context, unsigned char* buffer, std::size_t length)
{
    auto* self = static_cast<TCPTransport*>(context);
    const ssize_t received = ::recv(self->net.fd, buffer, length, MSG_DONTWAIT);
    if (received >= 0)
        return int(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    self->socketError = errno;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

bool TCPTransport::waitForSocket(int result, int timeoutMs)
{
    pollfd entry{net.fd, short(result == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int ready;
    do
        ready = poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

template <typename Call>
std::int32_t TCPTransport::tlsCall(Call call)
{
    for (;;) {
        int result;
        int error = 0;
        {
            std::lock_guard<std::mutex> guard(tlsLock);
            if (!sessionReady)
                return 0; // never connected, or already freed: the stream is closed
            socketError = 0;
            result = call();
            error = socketError;
        }
        const bool mustWait = result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
        if (mustWait && !closing) {
            waitForSocket(result, tlsWaitMs);
            continue;
        }
        if (result < 0) {
            lastSslError = result;
            // The framing tells failures apart by errno: a socket failure keeps its own, and a
            // TLS failure reads as a protocol error rather than whatever errno was left over
            // (a stale EAGAIN would make the framing retry a dead stream forever).
            errno = error ? error : EPROTO;
            if (result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                return 0; // the peer ended the stream in order
        }
        return closing ? 0 : result;
    }
}

std::int32_t TCPTransport::sslRecv(void* buffer, std::size_t length)
{
    return tlsCall([&] { return mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), length); });
}

std::int32_t TCPTransport::sslSend(const void* buffer, std::size_t length)
{
    return tlsCall([&] { return mbedtls_ssl_write(&ssl, static_cast<const unsigned char*>(buffer), length); });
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
    closing = true;
    {
        std::lock_guard<std::mutex> guard(tlsLock);
        if (sessionReady) {
            // Bounded: a peer that never drains its window must not hold up the teardown.
            for (int attempt = 0; attempt < 4; ++attempt) {
                const int result = mbedtls_ssl_close_notify(&ssl);
                if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE)
                    break;
                waitForSocket(result, 250);
            }
        }
        // Shutting down wakes every thread blocked on the socket. The descriptor itself is
        // closed only by freeSSL or the destructor, once no thread can still be using it, so
        // that its number cannot be reused under a late read.
        if (tlsObjectsInitialised && net.fd >= 0)
            shutdown(net.fd, SHUT_RDWR);
    }
    if (descriptor >= 0)
        shutdown(descriptor, SHUT_RDWR);
}

void TCPTransport::releaseTlsObjects()
{
    sessionReady = false;
    if (!tlsObjectsInitialised)
        return;
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&net);
    mbedtls_ssl_config_free(&config);
    mbedtls_pk_free(&privateKey);
    mbedtls_x509_crt_free(&clientCertificate);
    mbedtls_x509_crt_free(&caChain);
    if (randomSeeded) {
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
        randomSeeded = false;
    }
    tlsObjectsInitialised = false;
}

void TCPTransport::freeSSL()
{
    std::lock_guard<std::mutex> guard(tlsLock);
    releaseTlsObjects();
}

wxString TCPTransport::getPeerCertificateInfo()
{
    std::lock_guard<std::mutex> guard(tlsLock);
    const mbedtls_x509_crt* peer = sessionReady ? mbedtls_ssl_get_peer_cert(&ssl) : nullptr;
    if (!peer)
        return "";
    char text[1024];
    const int result = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (result < 0)
        return wxString::Format("Error %d getting peer certificate details", result);
    wxString info = wxString::FromUTF8(text);
    for (const char* blankable : {"\n", "\t", "\r"})
        info.Replace(blankable, " ");
    return info;
}

std::int32_t TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    if (!connection || !connection->isConnected())
        return ENOTCONN;
    std::lock_guard<std::mutex> guard(tlsLock);
    const int fd = tls ? (sessionReady ? net.fd : -1) : descriptor.load();
    return getpeername(fd, address, length);
}
