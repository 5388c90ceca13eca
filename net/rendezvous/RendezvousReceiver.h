#pragma once
// What the receiver thread does with each packet it receives during a session: queue the
// probes, answer the wanted peer, decide this side's role, note the server's keep-alive
// answers and pass a wrong-pin refusal of the wanted peer on.

#include "net/rendezvous/RendezvousContext.h"

#include <cstdint>
#include <span>

// A received datagram: deciphered with the own session key and handled when it is exactly
// one packet long, ignored otherwise.
void rendezvousHandleDatagram(RendezvousContext& context, std::span<const std::uint8_t> datagram,
                              const sockaddr_storage& sender);
// A deciphered packet from `sender`.
void rendezvousHandlePacket(RendezvousContext& context, const RendezvousPacket& packet, const sockaddr_storage& sender);
