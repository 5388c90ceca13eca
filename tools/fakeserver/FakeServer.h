#pragma once

#include "fakeserver/ConnectionLevelHandler.h"
#include "fakeserver/FrameCodec.h"
#include "fakeserver/Listener.h"
#include "fakeserver/ServerConnection.h"
#include "fakeserver/TlsCredentials.h"
#include "rendezvous/RendezvousPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakeserver {

struct TlsOptions {
    std::string certificateFile;
    std::string keyFile;
    std::uint16_t port = 0;
};

// A server that dials the client instead of listening.
struct DialOptions {
    std::string address; // numeric, IPv4 or IPv6
    std::uint16_t port = 0;
    bool tls = false; // the server end of TLS on the dialled socket (needs TlsOptions' files)
};

struct FakeServerOptions {
    // Numeric address to listen on, IPv4 or IPv6.
    std::string address = "127.0.0.1";
    // 0 lets the system choose.
    std::uint16_t tcpPort = 0;
    std::optional<TlsOptions> tls;
    // When set, the server listens nowhere: it keeps one connection to the client, dialling
    // again a second after it ended (every quarter second while the client cannot be reached).
    std::optional<DialOptions> dial;
    // When set, the server listens nowhere either: it registers with this rendezvous server
    // (again after each path it punched) and serves every client that punches a path to it
    // over ENet on that path, with TLS when TlsOptions' files are given. Its hello then
    // announces the rendezvous identity and pin.
    std::optional<rendezvous_tool::PeerOptions> rendezvous;
    std::size_t compressionLimit = kDefaultCompressionLimit;
    // Connections accepted while this many are open are closed at once.
    std::size_t maxConnections = 64;
    ConnectionBehaviour behaviour;
    // See every message after the connection-level handling.
    std::vector<std::shared_ptr<MessageHandler>> handlers;
};

// A USB server stand-in for tests: listens on TCP and optionally TLS, keeps every connection
// it accepted (with what it received) until stop().
class FakeServer {
public:
    // Listens at once; throws when an address cannot be bound or the TLS files cannot be read.
    explicit FakeServer(FakeServerOptions options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // 0 for a server that dials or is met through a rendezvous server.
    std::uint16_t tcpPort() const { return tcpListener_ ? tcpListener_->port() : 0; }
    std::optional<std::uint16_t> tlsPort() const;
    // Applies to the messages handled from now on, on every connection.
    void setBehaviour(ConnectionBehaviour behaviour);

    std::vector<std::shared_ptr<ServerConnection>> connections() const;
    // The index-th connection accepted (from 0), waiting for it up to the time-out.
    std::shared_ptr<ServerConnection> waitForConnection(std::chrono::milliseconds timeout, std::size_t index = 0) const;

    // Dials a client, from the numeric `source` address when one is given, and serves it like
    // an accepted one; throws when the connection cannot be made or TLS is asked for without
    // the server's TLS files.
    std::shared_ptr<ServerConnection> dial(const DialOptions& target, const std::string& source = "");

    // Stops listening, dialling or meeting, then ends every connection; joins all threads.
    void stop();

private:
    void accept(UniqueFd socket, bool tls);
    std::shared_ptr<ServerConnection> serve(std::unique_ptr<ByteStream> stream);
    void keepDialling();
    void keepMeeting();
    void meet(const rendezvous_tool::PunchedPath& path);
    bool stopRequested(std::chrono::milliseconds pause) const;
    std::unique_ptr<ByteStream> makeStream(std::unique_ptr<ByteStream> carrier, bool tls);
    std::size_t reapClosed();

    const FakeServerOptions options_;
    const std::shared_ptr<ConnectionLevelHandler> connectionLevel_;
    std::vector<std::shared_ptr<MessageHandler>> handlers_;
    std::shared_ptr<TlsCredentials> tlsCredentials_;

    mutable std::mutex mutex_;
    mutable std::condition_variable accepted_;
    std::vector<std::shared_ptr<ServerConnection>> connections_;

    std::unique_ptr<Listener> tcpListener_;
    std::unique_ptr<Listener> tlsListener_;
    Wakeup dialStop_;
    std::thread dialler_;
    std::thread meeter_;
};

}  // namespace fakeserver
