#pragma once

#include "fakeserver/ByteStream.h"
#include "fakeserver/Socket.h"
#include "fakeserver/TlsCredentials.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <memory>

namespace fakeserver {

// The server end of TLS over an accepted non-blocking socket. The client's certificate, if it
// sends one, is not checked.
class TlsStream final : public ByteStream {
public:
    // Throws std::runtime_error when the TLS set-up fails.
    TlsStream(UniqueFd socket, std::shared_ptr<TlsCredentials> credentials);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    int fd() const override { return socket_.get(); }
    IoResult handshake() override;
    IoResult read(std::span<std::uint8_t> buffer) override;
    IoResult write(std::span<const std::uint8_t> bytes) override;
    bool hasBufferedInput() const override;
    void shutdown() override;

private:
    void freeTls();
    static int sendCallback(void* self, const unsigned char* bytes, std::size_t length);
    static int receiveCallback(void* self, unsigned char* buffer, std::size_t length);

    UniqueFd socket_;
    std::shared_ptr<TlsCredentials> credentials_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_ssl_config config_;
    mbedtls_ssl_context ssl_;
};

}  // namespace fakeserver
