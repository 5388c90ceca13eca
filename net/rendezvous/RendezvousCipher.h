#pragma once
// The rendezvous cipher: Blowfish with a 256-bit key in CFB64 mode over the whole packet,
// every packet starting afresh from the same initialisation vector.

#include "net/rendezvous/RendezvousPackets.h"

#include <array>
#include <cstdint>

// The initialisation vector that every end (client, rendezvous server, server) uses.
std::array<std::uint8_t, 8> rendezvousInitialisationVector();

void rendezvousEncrypt(const RendezvousKey& key, const RendezvousPacket& in, RendezvousPacket& out);
void rendezvousDecrypt(const RendezvousKey& key, const RendezvousPacket& in, RendezvousPacket& out);
