/*
 * Hashes a password with MD5 and writes the 16-byte digest as lowercase hex text.
 */
#include "fakeserver/PasswordDigest.h"

#include <mbedtls/md5.h>

#include <array>
#include <cstdint>

namespace fakeserver {

std::string passwordDigest(std::string_view password)
{
    std::array<unsigned char, 16> digest{};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        // The high nibble is written first, so the byte 0xa5 becomes "a5". The 16 bytes give 32
        // characters.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace fakeserver
