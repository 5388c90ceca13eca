/*
 * Turns a peer's address into the key its connections count against. peerSourceKey picks the IPv4
 * or IPv6 helper by family, and the IPv6 helper hands mapped addresses to the IPv4 one;
 * peerSourceKeyOfHost parses numeric text into an address first.
 */
#include "net/PeerSource.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

std::string ipv4SourceKey(const in_addr& address)
{
    if ((ntohl(address.s_addr) >> 24) == 127)
        return "127.0.0.0/8";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ipv6SourceKey(const in6_addr& address)
{
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr ipv4{};
        std::memcpy(&ipv4, address.s6_addr + 12, sizeof ipv4);
        return ipv4SourceKey(ipv4);
    }
    in6_addr prefix = address;
    // Zeroing bytes 8 to 15 keeps only the /64 prefix.
    std::fill(prefix.s6_addr + 8, prefix.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    return std::string(text) + "/64";
}

} // namespace

std::string peerSourceKey(const sockaddr_storage& peer)
{
    switch (peer.ss_family) {
    case AF_INET:
        return ipv4SourceKey(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    case AF_INET6:
        return ipv6SourceKey(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
    default:
        return "";
    }
}

std::string peerSourceKeyOfHost(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return host;
    sockaddr_storage peer{};
    // Only the first result is used, copied no longer than the storage.
    std::memcpy(&peer, list->ai_addr, std::min<std::size_t>(list->ai_addrlen, sizeof peer));
    freeaddrinfo(list);
    return peerSourceKey(peer);
}
