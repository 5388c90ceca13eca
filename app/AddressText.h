#pragma once
// Server addresses as users write them ("host", "host:port", "[v6]:port", a bare v6 address)
// and the shape of a rendezvous address ("identity-pin" in Base58).

#include <cstdint>
#include <wx/string.h>

constexpr std::int32_t defaultServerPort = 7575;

// Splits a server address into host and port. The host keeps its brackets; a port text
// without digits means the default port. False (host and port unchanged) for an empty host or
// a port outside 1..65535.
bool parseServerAddress(const wxString& text, wxString& host, std::int32_t& port);

// The host for name resolution and for the TLS server name: without the brackets of an IPv6
// address.
wxString hostWithoutBrackets(const wxString& host);

// True for the shape of a rendezvous address: 21 to 29 characters, no ":" or ".", and exactly
// one "-".
bool isTuvoriAddress(const wxString& text);
