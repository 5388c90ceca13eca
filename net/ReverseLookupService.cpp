#include "net/ReverseLookupService.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <utility>

#include "app/Application.h"
#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"
#include "net/PeerSource.h"
#include "net/SetUpPlaces.h"
#include "net/TCPTransport.h"

// What tells the twins apart.
struct ReverseLookupService::Variant {
    const char* name;
    const char* description;
    settings::LongSetting port;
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
    lookupName::reverse,
    "Reverse Lookup",
    settings::reverseLookupPort,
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
    lookupName::sslReverse,
    "SSL Reverse Lookup",
    settings::sslReverseLookupPort,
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

constexpr auto kPoll = std::chrono::milliseconds(1000);
constexpr int kBacklog = 10;
// A TLS set-up that has not finished by then is given up and its socket closed.
constexpr auto kSecureSetUpDeadline = std::chrono::seconds(10);
// Set-ups at once: a flood of connections cannot pile up threads beyond this many. No one
// source may hold more than its share, so that one peer with silent sockets cannot take
// every place from the servers that want to connect.
constexpr SetUpPlaceLimits kSecureSetUpPlaces{64, 2};
// How long the listener waits before it accepts again after a shortage.
constexpr auto kShortagePause = std::chrono::seconds(1);

// What an accept error means for the listener.
enum class AcceptError {
    ofListener, // the listening socket itself is unusable: the listener ends
    ofPeer,     // this one connection failed: the next one is taken at once
    shortage,   // descriptors, buffers or memory are short for now: wait, then go on
};

// Only an error of the listening socket ends the listener. Errors that the kernel reports
// for a connection that went wrong before it was accepted cost nothing but the try; any
// other error is taken for a passing shortage, so that an unknown one cannot spin the loop.
AcceptError classifyAcceptError(int error)
{
    switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
        return AcceptError::ofListener;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return AcceptError::ofPeer;
    default:
        return AcceptError::shortage;
    }
}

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

// One TLS set-up in progress, and the thread that runs it. The listener may give the set-up
// up while its thread still runs the handshake; the thread lets go of the transport under
// `lock` before it announces or closes it, so that a give-up never meets a transport that
// has gone on to a connection or a socket number that has been reused.
struct ReverseLookupService::SecureSetUp {
    std::string source; // the peer's source key
    std::atomic<bool> abandon{false};
    std::atomic<bool> done{false};
    std::thread thread;

    // Ends the handshake at once; nothing is announced afterwards.
    void giveUp()
    {
        std::lock_guard<std::mutex> guard(lock);
        abandon = true;
        if (transport)
            transport->close();
    }

    // The set-up's thread, once its handshake has ended: whether the transport may be announced.
    bool letGo(bool ready)
    {
        std::lock_guard<std::mutex> guard(lock);
        transport = nullptr;
        return ready && !abandon;
    }

    std::mutex lock;
    TCPTransport* transport = nullptr; // while the handshake runs
};

ReverseLookupService::ReverseLookupService(Application* application) : ReverseLookupService(application, kPlain) {}

ReverseLookupService::ReverseLookupService(Application* application, const Variant& variant)
    : LookupService(application, variant.name, variant.description),
      variant(variant),
      droppedPeers(wxString::Format("Accepted sockets dropped (%s)", variant.name), wxLOG_Info)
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

// A listener that cannot listen, or whose listening socket failed, has ended for good: the
// service counts as stopped, so that a later start tries again.
void ReverseLookupService::lookupThreadRoutine()
{
    UniqueFd listener = setupTCPServer();
    if (!listener) {
        // Counted as stopped before the failure is told, so that a start on its heels runs.
        workerGaveUp();
        QN_LOG_ERROR("%s", variant.setUpFailure);
        return;
    }
    if (!serveSockets(std::move(listener)))
        workerGaveUp();
}

// The listening socket, or none (a failed resolution logged).
UniqueFd ReverseLookupService::setupTCPServer()
{
    const long port = application->readSetting(variant.port);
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
        QN_LOG_INFO(variant.resolverFailure, gai_strerror(resolved));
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
    if (listener)
        QN_LOG_INFO(variant.listeningLine, boundPort, dualStack ? "(IPv6 dual-stack)" : "");
    return listener;
}

// Until the worker is stopped: every accepted socket becomes one announced transport. False when
// the listening socket failed first.
bool ReverseLookupService::serveSockets(UniqueFd listener)
{
    bool failed = false;
    BurstNotice acceptErrors;
    while (!workerStop.isStopped() && !failed) {
        reapSecureSetUps(false);
        const StopSignal::Wait wait = workerStop.waitFor(listener.get(), POLLIN, kPoll);
        if (wait == StopSignal::Wait::TimedOut || wait == StopSignal::Wait::Stopped)
            continue;
        if (wait == StopSignal::Wait::Failed && errno == ENOMEM) {
            if (acceptErrors.begins())
                QN_LOG_WARNING("%s", variant.pollFailure);
            workerStop.pauseFor(kShortagePause);
            continue;
        }
        if (wait == StopSignal::Wait::Failed) {
            QN_LOG_ERROR("%s", variant.pollFailure);
            failed = true;
            continue;
        }
        UniqueFd socket(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (socket) {
            acceptErrors.ends();
            takeAccepted(std::move(socket));
            continue;
        }
        const int error = errno;
        const AcceptError kind = classifyAcceptError(error);
        if (kind == AcceptError::ofListener) {
            QN_LOG_ERROR(variant.acceptFailure, error);
            failed = true;
            continue;
        }
        if (acceptErrors.begins())
            QN_LOG_WARNING(variant.acceptFailure, error);
        if (kind == AcceptError::shortage)
            workerStop.pauseFor(kShortagePause);
    }
    shutdown(listener.get(), SHUT_RDWR);
    listener.reset();
    reapSecureSetUps(true);
    QN_LOG_INFO("%s", variant.endLine);
    return !failed;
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
        QN_LOG_WITHIN(droppedPeers, variant.peerNameFailure, gai_strerror(result));
        return;
    }
    const int on = 1;
    if (setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int error = errno;
        QN_LOG_WITHIN(droppedPeers, variant.noDelayFailure, error, systemErrorText(error));
        return;
    }
    const wxString peerHost = peerHostText(host);
    const std::int32_t peerPort = std::int32_t(std::strtol(service, nullptr, 10));
    if (variant.tls)
        startSecureSetUp(std::move(socket), peerHost, peerPort, peerSourceKey(peer));
    else
        notifyFound(std::make_unique<TCPTransport>(std::move(socket), application, peerHost, peerPort, false), peerHost);
}

void ReverseLookupService::startSecureSetUp(UniqueFd socket, const wxString& host, std::int32_t port,
                                            const std::string& source)
{
    if (!placeSecureSetUp(source, host))
        return;
    auto transport = std::make_unique<TCPTransport>(std::move(socket), application, host, port, true);
    auto setUp = std::make_unique<SecureSetUp>();
    setUp->source = source;
    setUp->transport = transport.get();
    SecureSetUp& running = *setUp;
    // A routine that cannot be started goes with its transport, which closes the socket.
    const int error = startThread(running.thread, [this, &running, transport = std::move(transport), host]() mutable {
        const bool ready =
            transport->setupPassedInSecureSocket(std::chrono::steady_clock::now() + kSecureSetUpDeadline,
                                                 running.abandon);
        if (running.letGo(ready))
            notifyFound(std::move(transport), host);
        transport.reset(); // a failed set-up closes its socket here
        running.done = true;
    });
    if (error != 0) {
        if (threadShortage.begins())
            logThreadStartFailure(host + " TLS set-up", error);
        return;
    }
    threadShortage.ends();
    secureSetUps.push_back(std::move(setUp));
}

bool ReverseLookupService::placeSecureSetUp(const std::string& source, const wxString& host)
{
    std::vector<SecureSetUp*> running; // oldest first
    std::vector<std::string> sources;
    for (const auto& setUp : secureSetUps) {
        if (!setUp->done) {
            running.push_back(setUp.get());
            sources.push_back(setUp->source);
        }
    }
    const SetUpPlace place = chooseSetUpPlace(sources, source, kSecureSetUpPlaces);
    switch (place.kind) {
    case SetUpPlace::Kind::sourceFull:
        QN_LOG_WITHIN(refusedSetUps, "Too many TLS set-ups under way from %s, connection closed", host);
        return false;
    case SetUpPlace::Kind::allTaken:
        QN_LOG_WITHIN(refusedSetUps, "Too many TLS set-ups under way, connection from %s closed", host);
        return false;
    case SetUpPlace::Kind::replaces:
        QN_LOG_WITHIN(replacedSetUps,
                      "Every TLS set-up place is taken: an older set-up gives way to the connection from %s", host);
        replaceSecureSetUp(*running[place.replaced]);
        break;
    case SetUpPlace::Kind::free:
        break;
    }
    return true;
}

// The given-up handshake fails at once, so the join is short.
void ReverseLookupService::replaceSecureSetUp(SecureSetUp& setUp)
{
    setUp.giveUp();
    setUp.thread.join();
    secureSetUps.remove_if([&](const std::unique_ptr<SecureSetUp>& held) { return held.get() == &setUp; });
}

// Joins the set-ups that have finished, or, with `all`, gives every one up and joins it.
void ReverseLookupService::reapSecureSetUps(bool all)
{
    for (auto setUp = secureSetUps.begin(); setUp != secureSetUps.end();) {
        if (all)
            (*setUp)->giveUp();
        if (all || (*setUp)->done) {
            (*setUp)->thread.join();
            setUp = secureSetUps.erase(setUp);
        } else {
            ++setUp;
        }
    }
}
