#include "fakeserver/FakeServer.h"

#include "fakeserver/PlainStream.h"
#include "fakeserver/TlsStream.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace fakeserver {

FakeServer::FakeServer(FakeServerOptions options)
    : options_(std::move(options)),
      connectionLevel_(std::make_shared<ConnectionLevelHandler>(options_.behaviour))
{
    handlers_.push_back(connectionLevel_);
    handlers_.insert(handlers_.end(), options_.handlers.begin(), options_.handlers.end());
    if (options_.tls)
        tlsCredentials_ = std::make_shared<TlsCredentials>(options_.tls->certificateFile, options_.tls->keyFile);
    if (options_.dial) {
        dialler_ = std::thread([this] { keepDialling(); });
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
    if (dialler_.joinable())
        dialler_.join();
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
        serve(std::move(socket), tls);
    } catch (const std::exception& error) {
        std::cerr << "fakeserver: connection refused: " << error.what() << '\n';
    }
}

std::shared_ptr<ServerConnection> FakeServer::dial(const DialOptions& target)
{
    constexpr int kConnectTimeoutMs = 3000;
    if (target.tls && !tlsCredentials_)
        throw std::invalid_argument("dialling with TLS needs the server's certificate and key");
    auto connection = serve(connectTcp(target.address, target.port, kConnectTimeoutMs), target.tls);
    if (!connection)
        throw std::runtime_error("too many open connections");
    return connection;
}

// The connection for a socket, or none while too many are open. Throws when the stream
// cannot be set up.
std::shared_ptr<ServerConnection> FakeServer::serve(UniqueFd socket, bool tls)
{
    std::unique_lock lock(mutex_);
    if (reapClosed() >= options_.maxConnections)
        return nullptr;
    const auto id = static_cast<unsigned>(connections_.size() + 1);
    auto connection =
        std::make_shared<ServerConnection>(id, makeStream(std::move(socket), tls), options_.compressionLimit, handlers_);
    connections_.push_back(connection);
    lock.unlock();
    accepted_.notify_all();
    return connection;
}

// A server that dials keeps one connection to the client until stop().
void FakeServer::keepDialling()
{
    using namespace std::chrono_literals;
    const auto stopped = [this](std::chrono::milliseconds pause) {
        pollfd entry{dialStop_.fd(), POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(pause.count())) > 0;
    };
    std::chrono::milliseconds pause = 0ms;
    while (!stopped(pause)) {
        std::shared_ptr<ServerConnection> connection;
        try {
            connection = dial(*options_.dial);
        } catch (const std::exception&) {
            pause = 250ms; // the client is not listening yet
            continue;
        }
        while (!connection->waitUntilClosed(250ms)) {
            if (stopped(0ms))
                return;
        }
        pause = 1000ms;
    }
}

std::unique_ptr<ByteStream> FakeServer::makeStream(UniqueFd socket, bool tls)
{
    if (tls)
        return std::make_unique<TlsStream>(std::move(socket), tlsCredentials_);
    return std::make_unique<PlainStream>(std::move(socket));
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
