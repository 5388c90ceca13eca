#pragma once

// The client side of TLS for the fake server's tests, over whatever carries its bytes: it
// accepts any server certificate, and each read waits at most the time it is given.

#include "TestClient.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace testclient {

class TlsClientEnd {
public:
    // The carrier's calls, as Mbed TLS takes them.
    using Send = int (*)(void* carrier, const unsigned char* bytes, std::size_t length);
    using ReceiveWithin = int (*)(void* carrier, unsigned char* buffer, std::size_t length, std::uint32_t timeoutMs);

    // Runs the handshake over `carrier`, waiting up to 5 seconds for each answer; throws when
    // it fails.
    TlsClientEnd(void* carrier, Send send, ReceiveWithin receive);
    ~TlsClientEnd();
    TlsClientEnd(const TlsClientEnd&) = delete;
    TlsClientEnd& operator=(const TlsClientEnd&) = delete;

    bool write(const Bytes& bytes);
    // Up to `size` bytes; 0 on close or time-out.
    std::size_t read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout);

private:
    void release();

    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config config_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_entropy_context entropy_;
};

}  // namespace testclient
