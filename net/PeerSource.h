#pragma once
// The source a peer's connection counts against where the client limits what one source may
// hold: an IPv4 peer by its address, except that all of 127.0.0.0/8 is one source (any local
// user can pick among its addresses); an IPv6 peer by its /64, the block one site is given;
// an IPv4-mapped IPv6 peer as its IPv4 address.

#include <string>
#include <sys/socket.h>

// A text naming the source of `peer` ("10.0.0.7", "127.0.0.0/8", "2001:db8:1:2::/64"); ""
// for an address of another family.
std::string peerSourceKey(const sockaddr_storage& peer);
// The same for a numeric address text ("10.0.0.7", "FE80::1", "fe80::1%eth0"); a text that
// is no numeric address is a source of its own.
std::string peerSourceKeyOfHost(const std::string& host);
