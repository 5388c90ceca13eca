/*
 * Wire helpers for the rendezvous server: big-endian reads and writes of 16- and 32-bit packet
 * fields, Blowfish in CFB64 mode over a whole packet, and X25519 key agreement built on mbedtls.
 * encrypt and decrypt both go through crypt, which sets up a fresh cipher and restarts from the
 * fixed initialisation vector on every call, so each packet is ciphered on its own and carries no
 * state into the next. KeyPair::generate must run before agree, because agree uses the curve group
 * and secret that generate loads. Both draw their randomness from one lazily seeded generator that
 * all key pairs share.
 */
#include "RendezvousWire.h"

#include <mbedtls/blowfish.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>

#include <algorithm>
#include <mutex>

namespace rendezvous_tool {

namespace {

// The initialisation vector every end of the rendezvous protocol starts each packet from.
constexpr std::array<std::uint8_t, 8> initialisationVector = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

Packet crypt(int mode, const Key& key, const Packet& in)
{
    Packet out{};
    mbedtls_blowfish_context blowfish;
    mbedtls_blowfish_init(&blowfish);
    // 256 is the key length in bits, all 32 bytes of Key.
    mbedtls_blowfish_setkey(&blowfish, key.data(), 256);
    // mbedtls advances the IV and the offset as it ciphers, so both start from fresh copies here;
    // that is why decrypting a packet matches its encryption without any earlier packet.
    std::array<std::uint8_t, 8> iv = initialisationVector;
    size_t offset = 0;
    mbedtls_blowfish_crypt_cfb64(&blowfish, mode, in.size(), &offset, iv.data(), in.data(), out.data());
    mbedtls_blowfish_free(&blowfish);
    return out;
}

struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool seeded = false;
    Random()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // A failed seed is recorded, not thrown; random then reports an entropy failure, so
        // generate or agree returns failure.
        seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    ~Random()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

int random(void*, unsigned char* out, size_t length)
{
    // Constructed on the first call and kept for the life of the process, so it is seeded once and
    // shared.
    static Random generator;
    return generator.seeded ? mbedtls_ctr_drbg_random(&generator.drbg, out, length)
                            : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

} // namespace

std::uint16_t get16(const Packet& packet, std::size_t at)
{
    // Big-endian: the bytes 0x12 and 0x34 at `at` give 0x1234.
    return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
}

std::uint32_t get32(const Packet& packet, std::size_t at)
{
    return static_cast<std::uint32_t>(packet[at]) << 24 | static_cast<std::uint32_t>(packet[at + 1]) << 16
           | static_cast<std::uint32_t>(packet[at + 2]) << 8 | packet[at + 3];
}

void put16(Packet& packet, std::size_t at, std::uint16_t value)
{
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(Packet& packet, std::size_t at, std::uint32_t value)
{
    // Most significant byte first: i = 0 shifts by 24, so 0x0A0B0C0D is written as 0x0A, 0x0B,
    // 0x0C, 0x0D.
    for (std::size_t i = 0; i < 4; ++i)
        packet[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

Packet encrypt(const Key& key, const Packet& plain)
{
    return crypt(MBEDTLS_BLOWFISH_ENCRYPT, key, plain);
}

Packet decrypt(const Key& key, const Packet& ciphered)
{
    return crypt(MBEDTLS_BLOWFISH_DECRYPT, key, ciphered);
}

struct KeyPair::State {
    mbedtls_ecp_group group;
    mbedtls_mpi secret;
    mbedtls_ecp_point point;
};

KeyPair::KeyPair() : state(new State)
{
    mbedtls_ecp_group_init(&state->group);
    mbedtls_mpi_init(&state->secret);
    mbedtls_ecp_point_init(&state->point);
}

KeyPair::~KeyPair()
{
    mbedtls_ecp_point_free(&state->point);
    mbedtls_mpi_free(&state->secret);
    mbedtls_ecp_group_free(&state->group);
    delete state;
}

bool KeyPair::generate()
{
    // The chain stops at the first step that fails; only X of the public point is kept, as 32
    // big-endian bytes.
    return mbedtls_ecp_group_load(&state->group, MBEDTLS_ECP_DP_CURVE25519) == 0
           && mbedtls_ecdh_gen_public(&state->group, &state->secret, &state->point, random, nullptr) == 0
           && mbedtls_mpi_write_binary(&state->point.X, ownPublic.data(), ownPublic.size()) == 0;
}

std::optional<Key> KeyPair::agree(const Key& peerPublic)
{
    mbedtls_ecp_point peer;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&shared);
    Key key{};
    // Z is set to 1 so that a point read from X alone is not taken as the point at infinity, which
    // mbedtls marks with Z = 0.
    const bool ok = mbedtls_mpi_read_binary(&peer.X, peerPublic.data(), peerPublic.size()) == 0
                    && mbedtls_mpi_lset(&peer.Z, 1) == 0
                    && mbedtls_ecdh_compute_shared(&state->group, &shared, &peer, &state->secret, random, nullptr) == 0
                    && mbedtls_mpi_write_binary(&shared, key.data(), key.size()) == 0;
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peer);
    // A shared value of all zero bytes is returned as nothing, the same as any failed step.
    if (!ok || std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return key;
}

} // namespace rendezvous_tool
