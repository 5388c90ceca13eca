/*
 * Constants and conversions shared by the socket tests: ipv4 turns dotted text into a host-order
 * number, and endpointText renders a stored IPv4 address with its port as "a.b.c.d:port".
 */
#pragma once
// Identities, pins and addresses that the rendezvous tests over sockets share.

#include "net/rendezvous/RendezvousPackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

inline const RendezvousId kClientId = {0xC1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline const RendezvousPin kClientPin = {0xC1, 0xC2, 0xC3, 0xC4};
inline const RendezvousId kServerId = {0x5E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline const RendezvousPin kServerPin = {0x51, 0x52, 0x53, 0x54};

// Host-order value of a dotted IPv4 text.
inline std::uint32_t ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

inline std::string endpointText(const sockaddr_storage& storage)
{
    // The storage is read as IPv4 whatever its family.
    const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}
