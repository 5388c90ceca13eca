/*
 * Drives the client half of a TLS session with Mbed TLS over a carrier the caller owns, reached
 * only through the send and timed-receive callbacks. The constructor initialises the four
 * contexts, seeds the random generator from entropy, configures a client, binds the carrier and
 * finishes the handshake before returning. write and read then share ssl_ and config_. release
 * frees all four contexts, both from the destructor and when the handshake fails.
 */
#include "TlsClientEnd.h"

#include <stdexcept>
#include <string>

namespace testclient {

TlsClientEnd::TlsClientEnd(void* carrier, Send send, ReceiveWithin receive)
{
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ctr_drbg_init(&random_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
    // This time-out governs the handshake's reads; read() overwrites it on config_ before each
    // later read.
    mbedtls_ssl_conf_read_timeout(&config_, 5000);
    mbedtls_ssl_setup(&ssl_, &config_);
    mbedtls_ssl_set_bio(&ssl_, carrier, send, nullptr, receive);
    // A constructor that throws never reaches the destructor, so the contexts are released here
    // before the throw.
    if (const int result = mbedtls_ssl_handshake(&ssl_); result != 0) {
        release();
        throw std::runtime_error("TLS handshake failed: " + std::to_string(result));
    }
}

TlsClientEnd::~TlsClientEnd()
{
    release();
}

bool TlsClientEnd::write(const Bytes& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // mbedtls_ssl_write may take fewer bytes than offered; the loop resends the rest from
        // done, and any zero or negative result ends it with false.
        const int result = mbedtls_ssl_write(&ssl_, bytes.data() + done, bytes.size() - done);
        if (result <= 0)
            return false;
        done += static_cast<std::size_t>(result);
    }
    return true;
}

std::size_t TlsClientEnd::read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    // The time-out is set on the shared config, so it holds for this read and for any later one
    // until changed.
    mbedtls_ssl_conf_read_timeout(&config_, static_cast<std::uint32_t>(timeout.count()));
    const int result = mbedtls_ssl_read(&ssl_, buffer, size);
    // Every non-positive result becomes 0, so callers cannot tell a time-out from a close or an
    // error.
    return result > 0 ? static_cast<std::size_t>(result) : 0;
}

void TlsClientEnd::release()
{
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
}

}  // namespace testclient
