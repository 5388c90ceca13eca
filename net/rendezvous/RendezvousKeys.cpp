/*
 * Wraps Mbed TLS elliptic-curve calls for Curve25519. The key pair holds the group, the private
 * scalar, the public point and its 32-byte written form. generate or setPrivateKey must run before
 * sessionKey, because both load the group and fill the private key that sessionKey uses. The
 * destructor frees exactly what the constructor initialised.
 */
#include "net/rendezvous/RendezvousKeys.h"

#include "net/rendezvous/RendezvousRandom.h"

#include <mbedtls/ecdh.h>

#include <algorithm>
#include <cstdio>

namespace {

// Messages longer than the buffer are cut off by snprintf.
std::string errorText(const char* format, int result)
{
    char text[96];
    std::snprintf(text, sizeof text, format, result);
    return text;
}

} // namespace

// Every object is initialised here so that the destructor's frees are valid even when generation
// never ran or failed.
RendezvousKeyPair::RendezvousKeyPair()
{
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&privateKey);
    mbedtls_ecp_point_init(&publicPoint);
}

RendezvousKeyPair::~RendezvousKeyPair()
{
    mbedtls_ecp_point_free(&publicPoint);
    mbedtls_mpi_free(&privateKey);
    mbedtls_ecp_group_free(&group);
}

std::optional<std::string> RendezvousKeyPair::loadGroup()
{
    const int result = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_CURVE25519);
    if (result != 0)
        return errorText("Error %d loading 22219 group", result);
    return std::nullopt;
}

bool RendezvousKeyPair::writePublic(int& result)
{
    // Writes only the X coordinate, big-endian, into the 32-byte public key.
    result = mbedtls_mpi_write_binary(&publicPoint.X, ownPublic.data(), ownPublic.size());
    return result == 0;
}

std::optional<std::string> RendezvousKeyPair::generate()
{
    if (auto failure = loadGroup())
        return failure;
    // The randomness comes from rendezvousRandom, with no context argument.
    int result = mbedtls_ecdh_gen_public(&group, &privateKey, &publicPoint, rendezvousRandom, nullptr);
    if (result != 0)
        return errorText("Error %d generating public key", result);
    if (!writePublic(result))
        return errorText("Error %d writing public key", result);
    return std::nullopt;
}

bool RendezvousKeyPair::setPrivateKey(const RendezvousKey& scalar)
{
    int result = 0;
    // loadGroup returns nothing on success, hence the negation. The steps stop at the first
    // failure, and the public point is the scalar times the group's generator G.
    return !loadGroup() && mbedtls_mpi_read_binary(&privateKey, scalar.data(), scalar.size()) == 0
           && mbedtls_ecp_check_privkey(&group, &privateKey) == 0
           && mbedtls_ecp_mul(&group, &publicPoint, &privateKey, &group.G, rendezvousRandom, nullptr) == 0
           && writePublic(result);
}

std::optional<RendezvousKey> RendezvousKeyPair::sessionKey(const RendezvousKey& peerPublic)
{
    mbedtls_ecp_point peer;
    mbedtls_mpi shared;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&shared);
    RendezvousKey key{};
    // Only X is read from the peer's key, and Z is set to 1, which is all the Montgomery
    // computation uses.
    const bool agreed = mbedtls_mpi_read_binary(&peer.X, peerPublic.data(), peerPublic.size()) == 0
                        && mbedtls_mpi_lset(&peer.Z, 1) == 0
                        && mbedtls_ecdh_compute_shared(&group, &shared, &peer,
                                                       &privateKey, rendezvousRandom, nullptr) == 0
                        && mbedtls_mpi_write_binary(&shared, key.data(), key.size()) == 0;
    mbedtls_mpi_free(&shared);
    mbedtls_ecp_point_free(&peer);
    // A failed step and an all-zero result both yield nothing.
    if (!agreed || std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return key;
}
