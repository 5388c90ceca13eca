#include "fakeserver/FakeServer.h"

#include "fakeserver/EnetStream.h"
#include "fakeserver/PlainStream.h"
#include "fakeserver/TlsStream.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace fakeserver {

namespace {

// A server met through a rendezvous server says so in its hello, which tells a client that it
// need not look for it there again.
ConnectionBehaviour announcingRendezvous(ConnectionBehaviour behaviour,
                                         const std::optional<rendezvous_tool::PeerOptions>& rendezvous)
{
    if (rendezvous) {
        behaviour.hello.rendezvousAvailable = true;
        behaviour.hello.rendezvousEnabled = true;
        behaviour.hello.rendezvousId = rendezvous->identity;
        behaviour.hello.rendezvousPin = rendezvous->pin;
    }
    return behaviour;
}

}  // namespace

FakeServer::FakeServer(FakeServerOptions options)
    : options_(std::move(options)),
      connectionLevel_(
          std::make_shared<ConnectionLevelHandler>(announcingRendezvous(options_.behaviour, options_.rendezvous)))
{
    handlers_.push_back(connectionLevel_);
    handlers_.insert(handlers_.end(), options_.handlers.begin(), options_.handlers.end());
    if (options_.tls)
        tlsCredentials_ = std::make_shared<TlsCredentials>(options_.tls->certificateFile, options_.tls->keyFile);
    if (options_.dial) {
        dialler_ = std::thread([this] { keepDialling(); });
        return;
    }
    if (options_.rendezvous) {
        meeter_ = std::thread([this] { keepMeeting(); });
        return;
    }
    tcpListener_ = std::make_unique<Listener>(options_.address, options_.tcpPort,
                                              [this](UniqueFd socket) { accept(std::move(socket), false); });
    if (options_.tls) {
        tlsListener_ = std::make_unique<Listener>(options_.address, options_.tls->port,
                                                  [this](UniqueFd socket) { accept(std::move(socket), true); });
    }
}

FakeServer::~FakeServer()
{
    stop();
}

void FakeServer::setBehaviour(ConnectionBehaviour behaviour)
{
    connectionLevel_->setBehaviour(announcingRendezvous(std::move(behaviour), options_.rendezvous));
}

std::optional<std::uint16_t> FakeServer::tlsPort() const
{
    if (!tlsListener_)
        return std::nullopt;
    return tlsListener_->port();
}

std::vector<std::shared_ptr<ServerConnection>> FakeServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

std::shared_ptr<ServerConnection> FakeServer::waitForConnection(std::chrono::milliseconds timeout,
                                                                std::size_t index) const
{
    std::unique_lock lock(mutex_);
    if (!accepted_.wait_for(lock, timeout, [&] { return connections_.size() > index; }))
        return nullptr;
    return connections_[index];
}

void FakeServer::stop()
{
    dialStop_.signal();
    for (auto* thread : {&dialler_, &meeter_}) {
        if (thread->joinable())
            thread->join();
    }
    for (auto* listener : {tcpListener_.get(), tlsListener_.get()}) {
        if (listener)
            listener->stop();
    }
    for (const auto& connection : connections())
        connection->stop();
}

// Runs on a listener's thread.
void FakeServer::accept(UniqueFd socket, bool tls)
{
    try {
        serve(makeStream(std::make_unique<PlainStream>(std::move(socket)), tls));
    } catch (const std::exception& error) {
        std::cerr << "fakeserver: connection refused: " << error.what() << '\n';
    }
}

std::shared_ptr<ServerConnection> FakeServer::dial(const DialOptions& target, const std::string& source)
{
    constexpr int kConnectTimeoutMs = 3000;
    if (target.tls && !tlsCredentials_)
        throw std::invalid_argument("dialling with TLS needs the server's certificate and key");
    auto connection = serve(
        makeStream(std::make_unique<PlainStream>(connectTcp(target.address, target.port, kConnectTimeoutMs, source)), target.tls));
    if (!connection)
        throw std::runtime_error("too many open connections");
    return connection;
}

// The connection for a stream, or none while too many are open.
std::shared_ptr<ServerConnection> FakeServer::serve(std::unique_ptr<ByteStream> stream)
{
    std::unique_lock lock(mutex_);
    if (reapClosed() >= options_.maxConnections)
        return nullptr;
    const auto id = static_cast<unsigned>(connections_.size() + 1);
    auto connection =
        std::make_shared<ServerConnection>(id, std::move(stream), options_.compressionLimit, handlers_);
    connections_.push_back(connection);
    lock.unlock();
    accepted_.notify_all();
    return connection;
}

// Waits for the pause; true when stop() was called.
bool FakeServer::stopRequested(std::chrono::milliseconds pause) const
{
    pollfd entry{dialStop_.fd(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(pause.count())) > 0;
}

// A server that dials keeps one connection to the client until stop().
void FakeServer::keepDialling()
{
    using namespace std::chrono_literals;
    std::chrono::milliseconds pause = 0ms;
    while (!stopRequested(pause)) {
        std::shared_ptr<ServerConnection> connection;
        try {
            connection = dial(*options_.dial);
        } catch (const std::exception&) {
            pause = 250ms; // the client is not listening yet
            continue;
        }
        while (!connection->waitUntilClosed(250ms)) {
            if (stopRequested(0ms))
                return;
        }
        pause = 1000ms;
    }
}

// A server met through a rendezvous server registers anew for every path, so that each
// client (or the same one again) can reach it, until stop().
void FakeServer::keepMeeting()
{
    using namespace std::chrono_literals;
    std::chrono::milliseconds pause = 0ms;
    while (!stopRequested(pause)) {
        rendezvous_tool::RendezvousPeer peer(*options_.rendezvous);
        if (const std::string error = peer.start(); !error.empty()) {
            pause = 250ms; // the rendezvous server is not there yet
            continue;
        }
        pause = 0ms;
        std::optional<rendezvous_tool::PunchedPath> path;
        while (!(path = peer.waitForPath(250ms))) {
            if (stopRequested(0ms))
                return;
        }
        meet(*path);
    }
}

// Makes the ENet link on a punched path, in the role the punching left this side, and
// serves the client on it.
void FakeServer::meet(const rendezvous_tool::PunchedPath& path)
{
    // Longer than the client allows itself, so that its time-out decides.
    constexpr auto kLinkTimeout = std::chrono::seconds(5);
    UniqueFd socket(path.socket);
    try {
        auto link = std::make_unique<EnetStream>(std::move(socket), PunchedPeer{path.peerAddress, path.peerPort, path.waits},
                                                 kLinkTimeout);
        if (!serve(makeStream(std::move(link), tlsCredentials_ != nullptr)))
            std::cerr << "fakeserver: too many open connections\n";
    } catch (const std::exception& error) {
        std::cerr << "fakeserver: rendezvous connection failed: " << error.what() << '\n';
    }
}

// Throws when TLS cannot be set up.
std::unique_ptr<ByteStream> FakeServer::makeStream(std::unique_ptr<ByteStream> carrier, bool tls)
{
    if (tls)
        return std::make_unique<TlsStream>(std::move(carrier), tlsCredentials_);
    return carrier;
}

// Joins the threads of the connections that have ended (their records stay) and returns the
// number still open. Called with the mutex held.
std::size_t FakeServer::reapClosed()
{
    std::size_t open = 0;
    for (const auto& connection : connections_) {
        if (connection->closed())
            connection->stop();
        else
            ++open;
    }
    return open;
}

}  // namespace fakeserver
