#pragma once
// X25519 key agreement as the rendezvous peers speak it: a public key travels as the X
// coordinate written as a 32-byte big-endian number (not RFC 7748's little-endian form), and
// the own session key is the shared X coordinate, big-endian, used directly as cipher key.

#include "net/rendezvous/RendezvousPackets.h"

#include <mbedtls/ecp.h>

#include <optional>
#include <string>

class RendezvousKeyPair {
public:
    RendezvousKeyPair();
    ~RendezvousKeyPair();
    RendezvousKeyPair(const RendezvousKeyPair&) = delete;
    RendezvousKeyPair& operator=(const RendezvousKeyPair&) = delete;

    // A fresh pair from the process-wide generator. On failure, the log line naming the step
    // that failed with its Mbed TLS result.
    std::optional<std::string> generate();
    // The pair of a known private scalar (big-endian), for fixed vectors. False when it is
    // not a valid X25519 scalar.
    bool setPrivateKey(const RendezvousKey& scalar);

    const RendezvousKey& publicKey() const { return ownPublic; }
    // The own session key agreed with the peer's public key; nothing when the key is not a
    // point of the curve or the shared secret is all zeros (a low-order peer key would give
    // every such peer the same known key).
    std::optional<RendezvousKey> sessionKey(const RendezvousKey& peerPublic);

private:
    std::optional<std::string> loadGroup();
    bool writePublic(int& result);

    mbedtls_ecp_group group;
    mbedtls_mpi privateKey;
    mbedtls_ecp_point publicPoint;
    RendezvousKey ownPublic{};
};
