#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <string>

namespace fakeserver {

// The server's certificate chain and private key, read once from PEM or DER files and shared
// read-only by every TLS connection.
class TlsCredentials {
public:
    // Throws std::runtime_error naming the file and the library's error.
    TlsCredentials(const std::string& certificateFile, const std::string& keyFile);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    mbedtls_x509_crt* certificate() { return &certificate_; }
    mbedtls_pk_context* key() { return &key_; }

private:
    void freeAll();

    mbedtls_x509_crt certificate_;
    mbedtls_pk_context key_;
};

// The library's text for one of its error codes.
std::string tlsErrorText(int code);

}  // namespace fakeserver
