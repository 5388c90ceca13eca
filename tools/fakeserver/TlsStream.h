#pragma once

#include "fakeserver/ByteStream.h"
#include "fakeserver/TlsCredentials.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <memory>

namespace fakeserver {

// The server end of TLS over another non-blocking stream (an accepted socket's, or ENet's,
// where each record travels as one packet). The client's certificate, if it sends one, is
// not checked.
class TlsStream final : public ByteStream {
public:
    // Throws std::runtime_error when the TLS set-up fails.
    TlsStream(std::unique_ptr<ByteStream> carrier, std::shared_ptr<TlsCredentials> credentials);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    int fd() const override { return carrier_->fd(); }
    IoResult handshake() override;
    IoResult read(std::span<std::uint8_t> buffer) override;
    IoResult write(std::span<const std::uint8_t> bytes) override;
    bool hasBufferedInput() const override;
    void shutdown() override;

private:
    void freeTls();
    static int sendCallback(void* self, const unsigned char* bytes, std::size_t length);
    static int receiveCallback(void* self, unsigned char* buffer, std::size_t length);

    const std::unique_ptr<ByteStream> carrier_;
    std::shared_ptr<TlsCredentials> credentials_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context ssl_;
};

}  // namespace fakeserver
