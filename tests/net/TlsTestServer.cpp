/*
 * Runs one TLS echo session with mbedtls on a thread of its own. The constructor configures every
 * context and then starts serve. serve accepts a single connection, runs the handshake, records
 * whether a client certificate verified and echoes each record until the client leaves.
 * dropConnection and dropped share fdLock, acceptedFd and dropping. The test thread only shuts
 * down reading on the socket, and the server thread, woken from its read, resets and closes it.
 */
#include "net/TlsTestServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace nettest {
namespace {

// mbedtls_net_send writes with write(), whose SIGPIPE would end the test process when the
// client has gone.
int sendWithoutSignal(void* context, const unsigned char* buffer, std::size_t length)
{
    const ssize_t sent = ::send(static_cast<mbedtls_net_context*>(context)->fd, buffer, length, MSG_NOSIGNAL);
    // Maps any failure to the mbedtls send error so the TLS layer gives up on the record.
    return sent >= 0 ? int(sent) : MBEDTLS_ERR_NET_SEND_FAILED;
}

} // namespace

TlsTestServer::TlsTestServer(const std::string& certFile, const std::string& keyFile, const std::string& clientCa)
{
    mbedtls_net_init(&client);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&config);
    mbedtls_x509_crt_init(&certificate);
    mbedtls_x509_crt_init(&clientCaChain);
    mbedtls_pk_init(&key);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    // The generator is seeded before the configuration is given it below. Any failure throws
    // before the serving thread exists.
    if (mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0) != 0 ||
        mbedtls_x509_crt_parse_file(&certificate, certFile.c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), nullptr) != 0 ||
        mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0 ||
        mbedtls_ssl_conf_own_cert(&config, &certificate, &key) != 0)
        throw std::runtime_error("cannot set up the test TLS server");
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    if (!clientCa.empty()) {
        if (mbedtls_x509_crt_parse_file(&clientCaChain, clientCa.c_str()) != 0)
            throw std::runtime_error("cannot load the client CA");
        mbedtls_ssl_conf_ca_chain(&config, &clientCaChain, nullptr);
        // Optional mode lets the handshake finish even when the client's certificate fails to
        // verify, and serve records the outcome separately.
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    }
    // Paired with mbedtls_net_recv_timeout, a read gives a timeout error after 20 s. That error
    // ends the handshake, but the echo loop reads on.
    mbedtls_ssl_conf_read_timeout(&config, 20000); // a test that fails must not hang here
    if (mbedtls_ssl_setup(&ssl, &config) != 0)
        throw std::runtime_error("cannot set up the test TLS context");
    thread = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer()
{
    dropConnection();
    shutdown(listener.descriptor(), SHUT_RDWR); // ends an accept that nobody answered
    // The thread uses every context, so it must end before they are freed.
    thread.join();
    mbedtls_ssl_free(&ssl);
    mbedtls_net_free(&client);
    mbedtls_ssl_config_free(&config);
    mbedtls_x509_crt_free(&certificate);
    mbedtls_x509_crt_free(&clientCaChain);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
}

void TlsTestServer::dropConnection()
{
    std::lock_guard<std::mutex> guard(fdLock);
    dropping = true;
    if (acceptedFd >= 0)
        shutdown(acceptedFd, SHUT_RD); // wakes the server's read
}

void TlsTestServer::serve()
{
    {
        std::lock_guard<std::mutex> guard(fdLock);
        // client.fd and acceptedFd are published under the lock that dropConnection takes.
        client.fd = listener.accept();
        if (client.fd < 0)
            return;
        acceptedFd = client.fd;
    }
    mbedtls_ssl_set_bio(&ssl, &client, sendWithoutSignal, nullptr, mbedtls_net_recv_timeout);
    int result;
    while ((result = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE)
        ;
    if (result != 0)
        return;
    // True only when the client sent a certificate and its verification flags are all clear.
    clientVerified = mbedtls_ssl_get_peer_cert(&ssl) != nullptr && mbedtls_ssl_get_verify_result(&ssl) == 0;
    handshakeSucceeded = true;

    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const int received = mbedtls_ssl_read(&ssl, buffer.data(), buffer.size());
        if (received == MBEDTLS_ERR_SSL_TIMEOUT || received == MBEDTLS_ERR_SSL_WANT_READ)
            continue;
        if (received <= 0)
            break;
        // Checked after each record before echoing, so data that arrives after a drop is not
        // echoed.
        if (dropped())
            return;
        // mbedtls_ssl_write may take part of the buffer, so the loop repeats until every received
        // byte is sent.
        for (int sent = 0; sent < received;) {
            const int written = mbedtls_ssl_write(&ssl, buffer.data() + sent, std::size_t(received - sent));
            if (written == MBEDTLS_ERR_SSL_WANT_WRITE)
                continue;
            if (written <= 0)
                return;
            sent += written;
        }
    }
    // A dropped connection is reset instead of given a close notification.
    if (!dropped())
        mbedtls_ssl_close_notify(&ssl);
}

bool TlsTestServer::dropped()
{
    std::lock_guard<std::mutex> guard(fdLock);
    if (!dropping)
        return false;
    // A zero linger makes close send a reset rather than an orderly end.
    const linger reset{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client.fd);
    // A later dropConnection then finds no socket to shut down.
    client.fd = acceptedFd = -1;
    return true;
}

} // namespace nettest
