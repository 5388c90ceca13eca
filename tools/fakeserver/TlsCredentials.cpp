/*
 * Loads a certificate chain and a private key with mbed TLS, and frees both in the destructor or
 * when loading fails part-way.
 */
#include "fakeserver/TlsCredentials.h"

#include <mbedtls/error.h>

#include <stdexcept>

namespace fakeserver {

std::string tlsErrorText(int code)
{
    char text[256];
    mbedtls_strerror(code, text, sizeof(text));
    // mbedtls_strerror writes a terminated string, cut to fit the 256-byte buffer.
    return text;
}

TlsCredentials::TlsCredentials(const std::string& certificateFile, const std::string& keyFile)
{
    // Both objects are initialised before either parse, so freeAll() is valid whichever load
    // fails. A throwing constructor skips the destructor, hence the explicit free before each
    // throw.
    mbedtls_x509_crt_init(&certificate_);
    mbedtls_pk_init(&key_);
    if (const int result = mbedtls_x509_crt_parse_file(&certificate_, certificateFile.c_str()); result != 0) {
        freeAll();
        throw std::runtime_error("cannot load certificate " + certificateFile + ": " + tlsErrorText(result));
    }
    if (const int result = mbedtls_pk_parse_keyfile(&key_, keyFile.c_str(), nullptr); result != 0) {
        freeAll();
        throw std::runtime_error("cannot load key " + keyFile + ": " + tlsErrorText(result));
    }
}

TlsCredentials::~TlsCredentials()
{
    freeAll();
}

void TlsCredentials::freeAll()
{
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&certificate_);
}

}  // namespace fakeserver
