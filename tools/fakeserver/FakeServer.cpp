#include "fakeserver/FakeServer.h"

#include "fakeserver/PlainStream.h"
#include "fakeserver/TlsStream.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace fakeserver {

FakeServer::FakeServer(FakeServerOptions options)
    : options_(std::move(options)),
      connectionLevel_(std::make_shared<ConnectionLevelHandler>(options_.behaviour))
{
    handlers_.push_back(connectionLevel_);
    handlers_.insert(handlers_.end(), options_.handlers.begin(), options_.handlers.end());
    if (options_.tls)
        tlsCredentials_ = std::make_shared<TlsCredentials>(options_.tls->certificateFile, options_.tls->keyFile);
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
    std::unique_lock lock(mutex_);
    if (reapClosed() >= options_.maxConnections)
        return;
    try {
        const auto id = static_cast<unsigned>(connections_.size() + 1);
        connections_.push_back(std::make_shared<ServerConnection>(id, makeStream(std::move(socket), tls),
                                                                  options_.compressionLimit, handlers_));
    } catch (const std::exception& error) {
        std::cerr << "fakeserver: connection refused: " << error.what() << '\n';
        return;
    }
    lock.unlock();
    accepted_.notify_all();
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
