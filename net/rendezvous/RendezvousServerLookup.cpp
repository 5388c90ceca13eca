/*
 * Resolves the rendezvous server's name to IPv4 datagram addresses with a blocking getaddrinfo,
 * and copies each result into storage of its own.
 */
#include "net/rendezvous/RendezvousServerLookup.h"

#include <netdb.h>

#include <algorithm>
#include <cstdint>

bool rendezvousServerNameFits(std::string_view host, std::string_view port)
{
    return host.size() <= rendezvousMaxHostLength && port.size() <= rendezvousMaxPortLength;
}

RendezvousServerAddresses rendezvousResolveServer(const std::string& host, const std::string& port)
{
    RendezvousServerAddresses servers;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // An empty host, a name too long or a failed look-up gives an empty list, and freeaddrinfo is
    // reached only after a successful look-up.
    if (host.empty() || !rendezvousServerNameFits(host, port)
        || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return servers;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage address{};
        // The copy is clipped to the size of the storage.
        std::copy_n(reinterpret_cast<const std::uint8_t*>(entry->ai_addr),
                    std::min<std::size_t>(entry->ai_addrlen, sizeof address), reinterpret_cast<std::uint8_t*>(&address));
        servers.push_back(address);
    }
    freeaddrinfo(found);
    return servers;
}
