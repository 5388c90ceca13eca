/*
 * Runs server-side TLS over another ByteStream with mbed TLS. The constructor sets up the random
 * generator, configuration and session, and registers static callbacks that move encrypted bytes
 * through the carrier stream. handshake(), read() and write() call the library and turn its return
 * codes into IoStatus values through resultOf(). The callbacks turn the carrier's statuses back
 * into library codes.
 */
#include "fakeserver/TlsStream.h"

#include <mbedtls/net_sockets.h>

#include <stdexcept>

namespace fakeserver {

namespace {

// Maps a result of the TLS library's handshake, read or write.
IoResult resultOf(int result)
{
    if (result > 0)
        return {IoStatus::Done, static_cast<std::size_t>(result)};
    switch (result) {
    // For a read, 0 means the peer ended the stream.
    case 0:
        return {IoStatus::Closed};
    case MBEDTLS_ERR_SSL_WANT_READ:
        return {IoStatus::WantRead};
    case MBEDTLS_ERR_SSL_WANT_WRITE:
        return {IoStatus::WantWrite};
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
        return {IoStatus::Closed};
    default:
        return {IoStatus::Failed};
    }
}

void check(int result, const char* what)
{
    if (result != 0)
        throw std::runtime_error(std::string(what) + ": " + tlsErrorText(result));
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<ByteStream> carrier, std::shared_ptr<TlsCredentials> credentials)
    : carrier_(std::move(carrier)), credentials_(std::move(credentials))
{
    // All four contexts are initialised before anything can fail, so freeTls() is valid on every
    // exit. A throwing constructor skips the destructor, so the catch block frees them.
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&random_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ssl_init(&ssl_);
    try {
        check(mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0), "seeding");
        check(mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "configuration");
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
        // The client is not asked for a certificate.
        mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
        check(mbedtls_ssl_conf_own_cert(&config_, credentials_->certificate(), credentials_->key()), "certificate");
        check(mbedtls_ssl_setup(&ssl_, &config_), "set-up");
    } catch (...) {
        freeTls();
        throw;
    }
    // The callbacks receive this pointer, so a TlsStream must stay at the same address for its
    // whole lifetime.
    mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, nullptr);
}

TlsStream::~TlsStream()
{
    freeTls();
}

void TlsStream::freeTls()
{
    // The session refers to the configuration, so it is freed first.
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
}

int TlsStream::sendCallback(void* self, const unsigned char* bytes, std::size_t length)
{
    const IoResult result = static_cast<TlsStream*>(self)->carrier_->write({bytes, length});
    switch (result.status) {
    case IoStatus::Done:
        return static_cast<int>(result.count);
    case IoStatus::WantRead:
    case IoStatus::WantWrite:
        // Either kind of wait becomes WANT_WRITE, which the library passes back from handshake or
        // write so the caller can retry.
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    default:
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int TlsStream::receiveCallback(void* self, unsigned char* buffer, std::size_t length)
{
    const IoResult result = static_cast<TlsStream*>(self)->carrier_->read({buffer, length});
    switch (result.status) {
    case IoStatus::Done:
        return static_cast<int>(result.count);
    case IoStatus::Closed:
        // Returning 0 tells the library that the connection ended.
        return 0;
    case IoStatus::WantRead:
    case IoStatus::WantWrite:
        return MBEDTLS_ERR_SSL_WANT_READ;
    default:
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

IoResult TlsStream::handshake()
{
    const int result = mbedtls_ssl_handshake(&ssl_);
    // The handshake returns 0 on success, which resultOf() would map to Closed.
    return result == 0 ? IoResult{IoStatus::Done} : resultOf(result);
}

IoResult TlsStream::read(std::span<std::uint8_t> buffer)
{
    return resultOf(mbedtls_ssl_read(&ssl_, buffer.data(), buffer.size()));
}

IoResult TlsStream::write(std::span<const std::uint8_t> bytes)
{
    return resultOf(mbedtls_ssl_write(&ssl_, bytes.data(), bytes.size()));
}

bool TlsStream::hasBufferedInput() const
{
    // Bytes already decrypted by the library, or held by the carrier, can be read without the
    // socket becoming readable.
    return mbedtls_ssl_get_bytes_avail(&ssl_) > 0 || carrier_->hasBufferedInput();
}

void TlsStream::shutdown()
{
    // The result is ignored; the carrier is shut down whether or not the close notice was sent.
    mbedtls_ssl_close_notify(&ssl_);
    carrier_->shutdown();
}

}  // namespace fakeserver
