#include "net/ReverseLookupService.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <wx/log.h>

#include "app/Application.h"
#include "app/SystemErrorText.h"
#include "net/TCPTransport.h"

// What tells the twins apart.
struct ReverseLookupService::Variant {
    const char* name;
    const char* description;
    const char* portKey;
    long defaultPort;
    bool tls;
    const char* listeningLine;
    const char* resolverFailure;
    const char* setUpFailure;
    const char* pollFailure;
    const char* acceptFailure;
    const char* peerNameFailure;
    const char* noDelayFailure;
    const char* endLine;
};

namespace {

const ReverseLookupService::Variant kPlain = {
    "Reverse",
    "Reverse Lookup",
    "/General/ReverseLookupPort",
    7573,
    false,
    "ReverseLookupService listening on port %s %s",
    "Error '%s' trying to getaddrinfo for reverse socket server",
    "Failed to initialize the ReverseLookupService due to an error",
    "Error selecting server socket, error",
    "Error %d for reverse socket accept",
    "Error '%s' getting bound port info",
    "Error %d setting TCP_NODELAY for client, %s",
    "ReverseLookupService stopped",
};

const ReverseLookupService::Variant kSecure = {
    "SSLReverse",
    "SSL Reverse Lookup",
    "/General/SSLReverseLookupPort",
    7572,
    true,
    "SSLReverseLookupService listening on port %s %s",
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Failed to initialize the SSLReverseLookupService due to an error",
    "Error selecting SSL server socket, error",
    "Error %d for SSL reverse socket accept",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
    "SSLReverseLookupService stopped",
};

constexpr int kPollMs = 1000;
constexpr int kBacklog = 10;
// A TLS set-up that has not finished by then is given up and its socket closed.
constexpr auto kSecureSetUpDeadline = std::chrono::seconds(10);
// Beyond this many set-ups at once, further sockets are closed at once, so that a flood of
// connections cannot pile up threads.
constexpr std::size_t kMaxSecureSetUps = 16;

// The chosen result first, then every later one.
addrinfo* chooseFirst(addrinfo* list, bool preferIPv6)
{
    if (preferIPv6) {
        for (addrinfo* address = list; address; address = address->ai_next)
            if (address->ai_family == AF_INET6)
                return address;
    }
    return list;
}

UniqueFd openListener(const addrinfo& address, wxString& portText)
{
    UniqueFd listener(socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!listener)
        return listener;
    const int fd = listener.get();
    const int off = 0;
    const int on = 1;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    char port[32];
    const bool ok =
        (address.ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd, address.ai_addr, address.ai_addrlen) == 0 && listen(fd, kBacklog) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, port, sizeof port, NI_NUMERICSERV) == 0;
    if (!ok) {
        listener.reset();
        return listener;
    }
    portText = port;
    return listener;
}

} // namespace

// One TLS set-up in progress, and the thread that runs it.
struct ReverseLookupService::SecureSetUp {
    std::atomic<bool> done{false};
    std::thread thread;
};

ReverseLookupService::ReverseLookupService(Application* application) : ReverseLookupService(application, kPlain) {}

ReverseLookupService::ReverseLookupService(Application* application, const Variant& variant)
    : LookupService(application, variant.name, variant.description), variant(variant)
{
}

SSLReverseLookupService::SSLReverseLookupService(Application* application)
    : ReverseLookupService(application, kSecure)
{
}

ReverseLookupService::~ReverseLookupService()
{
    stopWorker();
}

void ReverseLookupService::start()
{
    startWorker([this] { lookupThreadRoutine(); });
}

void ReverseLookupService::stop()
{
    stopWorker();
}

void ReverseLookupService::refresh()
{
}

wxString ReverseLookupService::peerHostText(const char* numericHost)
{
    wxString host = wxString::FromUTF8(numericHost).Upper();
    if (host.StartsWith("::FFFF:"))
        host.Replace("::FFFF:", "");
    return host;
}

void ReverseLookupService::lookupThreadRoutine()
{
    UniqueFd listener = setupTCPServer();
    if (listener)
        serveSockets(std::move(listener));
}

// The listening socket, or none with the failure logged.
UniqueFd ReverseLookupService::setupTCPServer()
{
    const long port = application->configReadLong(variant.portKey, variant.defaultPort);
    const wxString portText = wxString::Format("%ld", port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Port 0 goes in as no service at all, so that resolution fails.
    const int resolved = getaddrinfo(nullptr, port == 0 ? nullptr : static_cast<const char*>(portText.utf8_str()),
                                     &hints, &list);
    if (resolved != 0) {
        wxLogInfo(variant.resolverFailure, gai_strerror(resolved));
        wxLogError("%s", variant.setUpFailure);
        return UniqueFd();
    }
    UniqueFd listener;
    bool dualStack = false;
    wxString boundPort;
    for (addrinfo* address = chooseFirst(list, application->preferIPv6()); address && !listener;
         address = address->ai_next) {
        listener = openListener(*address, boundPort);
        dualStack = address->ai_family == AF_INET6;
    }
    freeaddrinfo(list);
    if (!listener) {
        wxLogError("%s", variant.setUpFailure);
        return listener;
    }
    wxLogInfo(variant.listeningLine, boundPort, dualStack ? "(IPv6 dual-stack)" : "");
    return listener;
}

// Until stopRequested: every accepted socket becomes one announced transport.
void ReverseLookupService::serveSockets(UniqueFd listener)
{
    while (!stopRequested) {
        reapSecureSetUps(false);
        pollfd entry{listener.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, kPollMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0) {
            wxLogError("%s", variant.pollFailure);
            break;
        }
        UniqueFd socket(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            const int error = errno;
            // A peer that gave up before it was accepted is no failure of the listener.
            if (error == ECONNABORTED || error == EINTR || error == EAGAIN)
                continue;
            wxLogError(variant.acceptFailure, error);
            break;
        }
        takeAccepted(std::move(socket));
    }
    shutdown(listener.get(), SHUT_RDWR);
    listener.reset();
    reapSecureSetUps(true);
    wxLogInfo("%s", variant.endLine);
}

void ReverseLookupService::takeAccepted(UniqueFd socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[256];
    char service[33];
    int result = getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    result = result != 0 ? EAI_SYSTEM
                         : getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service,
                                       sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (result != 0) {
        wxLogInfo(variant.peerNameFailure, gai_strerror(result));
        return;
    }
    const int on = 1;
    if (setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int error = errno;
        wxLogInfo(variant.noDelayFailure, error, systemErrorText(error));
        return;
    }
    const wxString peerHost = peerHostText(host);
    const std::int32_t peerPort = std::int32_t(std::strtol(service, nullptr, 10));
    if (variant.tls)
        startSecureSetUp(std::move(socket), peerHost, peerPort);
    else
        notifyFound(new TCPTransport(std::move(socket), application, peerHost, peerPort, false), peerHost);
}

void ReverseLookupService::startSecureSetUp(UniqueFd socket, const wxString& host, std::int32_t port)
{
    if (secureSetUps.size() >= kMaxSecureSetUps) {
        wxLogMessage("Too many TLS set-ups under way, connection from %s closed", host);
        return;
    }
    auto transport = std::make_unique<TCPTransport>(std::move(socket), application, host, port, true);
    auto setUp = std::make_unique<SecureSetUp>();
    SecureSetUp& running = *setUp;
    running.thread = std::thread([this, &running, transport = std::move(transport), host]() mutable {
        if (transport->setupPassedInSecureSocket(std::chrono::steady_clock::now() + kSecureSetUpDeadline,
                                                 stopRequested))
            notifyFound(transport.release(), host);
        transport.reset(); // a failed set-up closes its socket here
        running.done = true;
    });
    secureSetUps.push_back(std::move(setUp));
}

// Joins the set-ups that have finished, or, with `all`, every one (a stop makes them give up).
void ReverseLookupService::reapSecureSetUps(bool all)
{
    for (auto setUp = secureSetUps.begin(); setUp != secureSetUps.end();) {
        if (all || (*setUp)->done) {
            (*setUp)->thread.join();
            setUp = secureSetUps.erase(setUp);
        } else {
            ++setUp;
        }
    }
}
