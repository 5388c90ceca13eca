#pragma once
// The transport over a TCP socket that the client dials, plain or with TLS in the client
// role. TLS verifies the server's certificate chain against "/General/SSLCAFile" and the
// dialled host name; "/General/SSLClientCert" may name a client certificate.
//
// Plain use reads and writes the socket blocking; TLS drives the same socket without
// blocking, and a thread that must wait for it waits in poll().

#include <atomic>
#include <chrono>
#include <mutex>

#include "app/UniqueFd.h"
#include "net/TcpDial.h"
#include "net/Transport.h"

class TCPTransport : public Transport {
public:
    // A transport for a server the client dials. A TLS connect, dial included, fails once
    // `tlsSetUpTime` has passed, and any connect at once when the transport is closed meanwhile.
    TCPTransport(Application* application, const wxString& host, std::int32_t port, bool tls,
                 std::chrono::milliseconds tlsSetUpTime = TlsClientSession::setUpTimeLimit);
    // A transport on a socket that a server opened towards the client; it owns `socket` from
    // now on. With TLS the client still takes the client role, once
    // setupPassedInSecureSocket has run.
    TCPTransport(UniqueFd socket, Application* application, const wxString& host, std::int32_t port, bool tls);
    ~TCPTransport() override;

    // Whose slot the name look-up of a dial takes (LookupShares.h); set before the first connect.
    void lookUpAs(LookupShare share) { lookupShare = share; }
    LookupShare lookupShareOfDials() const { return lookupShare; }

    wxString getTypeName() override { return "TCPTransport"; }
    bool needsConnect() override { return !accepted && descriptor < 0; }
    wxString connect() override;
    void close() override;
    // The TLS socket goes with its session.
    void freeSSL() override;
    std::int32_t recv(void* buffer, std::size_t length) override;
    std::int32_t send(const void* buffer, std::size_t length, bool more) override;
    std::int32_t sendParts(std::span<const iovec> parts, bool more) override;
    std::int32_t getPeerName(sockaddr* address, socklen_t* length) override;

    // The TLS client set-up on the accepted socket, verifying the server's chain against
    // "/General/SSLCAFile" (there is no dialled name to check). Gives up at `deadline`, or
    // when `abandon` is set (looked at every quarter of a second). False, with the failure
    // logged, when the stream cannot be used; the caller then deletes the transport.
    bool setupPassedInSecureSocket(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon);

private:
    wxString connectNormal();
    wxString connectSSL();
    // Dials the server; the socket becomes the transport's. The dial's failure otherwise.
    DialResult dialServer(const DialRequest& request);
    // Puts `socket` in as the transport's socket, dropping any earlier one.
    void replaceSocket(UniqueFd socket);
    // The words of a failed TLS step for this server; `prefix` begins those of the set-up.
    wxString tlsFailureText(const wxString& prefix, TlsFailure failure, int code, const wxString& path) const;
    TlsFailureText failureTexts(const wxString& prefix) const;
    wxString tlsErrorText(const char* format, int code) const;

    int tlsSend(const unsigned char* buffer, std::size_t length) override;
    int tlsRecv(unsigned char* buffer, std::size_t length) override;
    bool tlsWait(int want, int timeoutMs) override;

    // Changed only under socketLock, and only while no thread reads or writes the stream; a
    // close from another thread shuts it down under that lock, so it never meets a number that
    // has been closed already (and may have been reused).
    std::atomic<int> descriptor{-1};
    std::mutex socketLock;
    const bool accepted = false;
    const std::chrono::milliseconds tlsSetUpTime = TlsClientSession::setUpTimeLimit;
    TcpDial dial;
    LookupShare lookupShare = LookupShare::administrator;
    int recvFlags;
};
