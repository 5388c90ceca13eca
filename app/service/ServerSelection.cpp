/*
 * Parses a selection text once into a kind plus host, port or rendezvous identity, and selects()
 * compares each connection with those fields; a text that fails to parse keeps the kind nothing
 * and selects no connection.
 */
#include "app/service/ServerSelection.h"

#include <optional>
#include <string>

#include "app/AddressText.h"
#include "app/Base58.h"

namespace {

// A port text is digits only; anything else names no port.
std::optional<std::int32_t> parsePort(const wxString& text)
{
    // Nine digits at most keep the value below 2^31, so the cast to a 32-bit port cannot wrap.
    if (text.empty() || text.length() > 9)
        return std::nullopt;
    for (const wxUniChar c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    long value = 0;
    text.ToLong(&value);
    return static_cast<std::int32_t>(value);
}

} // namespace

ServerSelection::ServerSelection(const wxString& text)
{
    if (text.empty()) {
        kind = Kind::everyConnection;
    } else if (isTuvoriAddress(text)) {
        const std::string ascii = text.utf8_string();
        const std::size_t dash = ascii.find('-');
        if (base58Decode(std::string_view(ascii).substr(0, dash), tuvori.id) &&
            base58Decode(std::string_view(ascii).substr(dash + 1), tuvori.pin))
            kind = Kind::rendezvous;
    } else if (text.Find(':') != wxNOT_FOUND) {
        // For "example.org:8080" the host is "example.org" and the port 8080; for
        // "example.org:http" the port does not parse and the kind stays nothing.
        const std::optional<std::int32_t> parsed = parsePort(text.AfterLast(':'));
        if (parsed) {
            kind = Kind::hostAndPort;
            host = text.BeforeLast(':');
            port = *parsed;
        }
    } else {
        kind = Kind::host;
        host = text;
    }
}

bool ServerSelection::selects(const ConnectionEvent& connection) const
{
    switch (kind) {
    case Kind::everyConnection:
        return true;
    case Kind::rendezvous:
        return connection.tuvoriIdentity() == tuvori;
    case Kind::hostAndPort:
        return connection.host == host && connection.port == port;
    case Kind::host:
        return connection.host == host;
    case Kind::nothing:
        break;
    }
    return false;
}
