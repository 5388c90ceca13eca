#pragma once
// How the rendezvous service knows a peer: a 16-byte identity and a 4-byte pin. Only the two
// together reach the peer; its rendezvous address is their Base58 texts joined by a hyphen.
// This client's own ("/Transport/TuvoriId", "/Transport/TuvoriPin"), the one an attempt wants,
// and the one a server announces (`TuvoriAccess::tuvoriIdentity`) are each one such value,
// named for whose it is: own.id, wanted.pin. Plain C++, so that every library of the client
// can use it, the rendezvous module too.

#include <array>
#include <cstdint>

using RendezvousId = std::array<std::uint8_t, 16>;
using RendezvousPin = std::array<std::uint8_t, 4>;

struct RendezvousIdentity {
    RendezvousId id{};
    RendezvousPin pin{};
    bool operator==(const RendezvousIdentity&) const = default;
};
