/*
 * Encrypts and decrypts rendezvous packets with Blowfish CFB64 from mbedTLS, the same routine
 * serving both directions.
 */
#include "net/rendezvous/RendezvousCipher.h"

#include <mbedtls/blowfish.h>

namespace {

// A new context and a new IV copy are used on every call, so no state carries over from one packet
// to the next.
void crypt(int mode, const RendezvousKey& key, const RendezvousPacket& in, RendezvousPacket& out)
{
    mbedtls_blowfish_context blowfish;
    mbedtls_blowfish_init(&blowfish);
    // A 256-bit key lies inside Blowfish's 32..448 bits, so neither call can fail.
    mbedtls_blowfish_setkey(&blowfish, key.data(), static_cast<unsigned>(key.size() * 8));
    std::array<std::uint8_t, 8> iv = rendezvousInitialisationVector();
    // Starting at offset 0 with the original IV makes each packet independent of the others; in
    // and out hold the same number of bytes.
    size_t ivOffset = 0;
    mbedtls_blowfish_crypt_cfb64(&blowfish, mode, in.size(), &ivOffset, iv.data(), in.data(), out.data());
    mbedtls_blowfish_free(&blowfish);
}

} // namespace

std::array<std::uint8_t, 8> rendezvousInitialisationVector()
{
    return {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
}

void rendezvousEncrypt(const RendezvousKey& key, const RendezvousPacket& in, RendezvousPacket& out)
{
    crypt(MBEDTLS_BLOWFISH_ENCRYPT, key, in, out);
}

void rendezvousDecrypt(const RendezvousKey& key, const RendezvousPacket& in, RendezvousPacket& out)
{
    crypt(MBEDTLS_BLOWFISH_DECRYPT, key, in, out);
}
