#pragma once
// A TLS server for the tests on its own thread: it accepts one connection on a loopback
// listener, runs the handshake with the given certificate, optionally asks for a client
// certificate, and then echoes every byte it receives until the client goes away.

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "net/NetTestSupport.h"

namespace nettest {

class TlsTestServer {
public:
    // clientCa: when set, a client certificate is asked for (optional) and verified against it.
    TlsTestServer(const std::string& certFile, const std::string& keyFile, const std::string& clientCa = "");
    ~TlsTestServer();

    std::int32_t port() const { return listener.port(); }
    // Valid once the client's connect has returned.
    bool handshakeDone() const { return handshakeSucceeded; }
    bool clientCertificateVerified() const { return clientVerified; }
    // Ends the served connection abruptly: a reset, no close notification.
    void dropConnection();

private:
    void serve();
    // After dropConnection: resets and closes the socket, and answers true.
    bool dropped();

    Listener listener{"localhost"};
    mbedtls_net_context client;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_x509_crt certificate, clientCaChain;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    std::atomic<bool> handshakeSucceeded{false};
    std::atomic<bool> clientVerified{false};
    std::mutex fdLock; // the accepted socket is shut down by the test, closed by the server thread
    int acceptedFd = -1;
    bool dropping = false;
    std::thread thread;
};

} // namespace nettest
