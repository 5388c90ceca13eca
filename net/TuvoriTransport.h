#pragma once
// The transport of a server reached through the rendezvous service: reliable ENet messaging
// on the UDP path that the rendezvous punched, with the peer found there as its only peer.
// Every piece sent travels as one ENet packet, and reads take each packet whole or in a first
// part and then exactly the rest, which is how the frame reader reads.
//
// With TLS, the TLS client runs on top, its records travelling as ENet packets; the server's
// chain is verified against "/General/SSLCAFile" alone, since a peer has no name to check.
// Without TLS the path is neither encrypted nor authenticated, which connect logs.
//
// The peer's rendezvous identity is the transport's id. Which side starts the ENet connection
// is the one the rendezvous decided.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "net/Transport.h"
#include "net/rendezvous/RendezvousContext.h"
#include "net/rendezvous/RendezvousEnetLink.h"

class TuvoriTransport : public Transport {
public:
    // `host` and `port` are the peer's numeric address and UDP port; the transport owns the
    // punched socket of `connection` from now on. The TLS set-up fails once `tlsSetUpTime`
    // has passed since connect began, and at once when the transport is closed meanwhile.
    TuvoriTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                    RendezvousConnection connection,
                    std::chrono::milliseconds tlsSetUpTime = TlsClientSession::setUpTimeLimit);
    ~TuvoriTransport() override;

    wxString getTypeName() override { return "TuvoriTransport"; }
    bool needsConnect() override { return true; }
    // Takes or makes the peer's ENet connection, each within 3 seconds, then runs the TLS
    // handshake when the transport has TLS; all of it within the TLS set-up time.
    wxString connect() override;
    void close() override;
    std::int32_t recv(void* buffer, std::size_t length) override;
    std::int32_t send(const void* buffer, std::size_t length, bool more) override;
    // The punched peer's socket address; -1 when `length` leaves less room than a
    // sockaddr_storage.
    std::int32_t getPeerName(sockaddr* address, socklen_t* length) override;

private:
    wxString peerIdText() const;

    int tlsSend(const unsigned char* buffer, std::size_t length) override;
    int tlsRecv(unsigned char* buffer, std::size_t length) override;
    bool tlsWait(int want, int timeoutMs) override;

    const RendezvousId peerId;
    const sockaddr_storage peerAddress;
    const bool waitsForPeer; // the rendezvous left this side waiting for the peer's connection
    const std::chrono::milliseconds tlsSetUpTime;
    // Held while the link connects and while it closes: a close from another thread waits
    // for the link's connect (3 seconds at most) rather than pull the host from under it.
    std::mutex linkLock;
    RendezvousEnetLink link;
};
