#pragma once
// The rendezvous server's addresses, looked up by name.

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/DetachedLookup.h"

using RendezvousServerAddresses = std::vector<sockaddr_storage>;

inline constexpr std::size_t rendezvousMaxHostLength = 254;
inline constexpr std::size_t rendezvousMaxPortLength = 8;

// Whether the rendezvous server's name and port are short enough to be tried (254 bytes of
// host, 8 of port).
bool rendezvousServerNameFits(std::string_view host, std::string_view port);

// The IPv4 addresses that `host` and `port` resolve to, by a blocking look-up; none when the
// name does not fit or does not resolve.
RendezvousServerAddresses rendezvousResolveServer(const std::string& host, const std::string& port);

// The server's addresses, looked up on a detached thread.
using RendezvousServerLookup = DetachedLookup<RendezvousServerAddresses>;
