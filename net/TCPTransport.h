#pragma once
// The transport over a TCP socket that the client dials, plain or with TLS in the client
// role. TLS verifies the server's certificate chain against "/General/SSLCAFile" and the
// dialled host name; "/General/SSLClientCert" may name a client certificate.
//
// One TLS context serves the receive thread and the send thread. Mbed TLS allows only one
// thread inside a context at a time, so every TLS call is made under tlsLock; the socket
// under TLS is driven without blocking and a thread that must wait for the socket waits in
// poll() after releasing the lock. A read waiting for data thus never holds up a write,
// and a write stuck on a full send window never holds up the read that lets the peer drain
// it, which keeps the stream full duplex.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "net/Transport.h"

class TCPTransport : public Transport {
public:
    // A transport for a server the client dials.
    TCPTransport(Application* application, const wxString& host, std::int32_t port, bool tls);
    // A transport on a socket that a server opened towards the client; it owns `socket` from
    // now on. With TLS the client still takes the client role, once
    // setupPassedInSecureSocket has run.
    TCPTransport(int socket, Application* application, const wxString& host, std::int32_t port, bool tls);
    ~TCPTransport() override;

    wxString getTypeName() override { return "TCPTransport"; }
    bool needsConnect() override { return !accepted && descriptor < 0; }
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    std::int32_t getLastSSLError() override { return lastSslError; }
    std::int32_t recv(void* buffer, std::size_t length) override;
    std::int32_t sslRecv(void* buffer, std::size_t length) override;
    std::int32_t send(const void* buffer, std::size_t length, bool more) override;
    std::int32_t sslSend(const void* buffer, std::size_t length) override;
    std::int32_t sendParts(std::span<const iovec> parts, bool more) override;
    std::int32_t getPeerName(sockaddr* address, socklen_t* length) override;

    // The TLS client set-up on the accepted socket, verifying the server's chain against
    // "/General/SSLCAFile" (there is no dialled name to check). Gives up at `deadline`, or
    // when `abandon` is set (looked at every quarter of a second). False, with the failure
    // logged, when the stream cannot be used; the caller then deletes the transport.
    bool setupPassedInSecureSocket(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& abandon);

    static constexpr std::size_t passwordBufferSize = 64;
    // Asks the user for a key password through the synchronous password request; blocks
    // until the main thread answers, so it must never run there. An answer longer than 63
    // bytes leaves the buffer empty.
    static void requestKeyPassword(char (&password)[passwordBufferSize]);
    // The client certificate path that the "/General/SSLClientCert" setting gives for
    // host:port, or "" when it gives none.
    static wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, std::int32_t port);

private:
    wxString connectNormal();
    wxString connectSSL();
    wxString initSSL(bool& ok);
    // Seeds the TLS random generator; "" or the error text, whose format follows `prefix`.
    wxString seedRandom(const wxString& prefix);
    // The client side of the handshake on the TLS socket in net; `serverName` is the name the
    // server's certificate must carry, or null. "" or the error text.
    wxString startClientSession(const wxString& prefix, const char* serverName,
                                std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* abandon);
    wxString failTls(const wxString& prefix, const char* format, int code);
    wxString loadClientCertificate(const wxString& path);
    wxString tlsErrorText(const char* format, int code) const;
    // Runs one TLS call under tlsLock, waiting outside the lock while it needs the socket.
    template <typename Call>
    std::int32_t tlsCall(Call call);
    bool waitForSocket(int result, int timeoutMs);
    void releaseTlsObjects();

    static int bioSend(void* context, const unsigned char* buffer, std::size_t length);
    static int bioRecv(void* context, unsigned char* buffer, std::size_t length);

    std::atomic<int> descriptor{-1};
    const bool accepted = false;
    int acceptedTlsSocket = -1; // an accepted socket not yet handed to the TLS socket
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_pk_context privateKey;
    mbedtls_x509_crt clientCertificate;
    mbedtls_x509_crt caChain;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    std::mutex tlsLock;
    bool tlsObjectsInitialised = false;
    bool randomSeeded = false;
    bool sessionReady = false; // the handshake succeeded
    int socketError = 0;       // errno of the TLS socket's last failed call
    std::atomic<std::int32_t> lastSslError{0};
    int recvFlags;
    std::atomic<bool> closing{false};
};
