#pragma once
// What one multicast DNS answer datagram says about a server (DNS message format and name
// compression of RFC 1035), and whether that makes a server to dial.
//
// Everything in a datagram comes from whoever sent it, so every read is bounded: names are
// cut to their field, at most 16 compression pointers and 64 labels are followed, every
// record's length is checked against the datagram, and an address record of the wrong
// length is skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class WireReader;

// The answer record of one datagram: the last A, AAAA, SRV, TXT and PTR records seen, in
// any section.
struct DnsAnswer {
    static constexpr std::size_t maxNameBytes = 254;
    static constexpr std::size_t maxTxtBytes = 36;

    std::string ipv4Text; // numeric text of the address
    std::string ipv6Text;
    std::uint16_t port = 0; // of the SRV record
    std::string txtText;    // the first character-string, at most maxTxtBytes
    std::string ptrName;    // dotted, with a trailing dot, at most maxNameBytes
};

// A name read from a datagram, and where the bytes after it begin.
struct DnsName {
    std::string text;
    std::size_t end = 0;
};

// The name at `offset`, or none when it cannot be read: more than 16 pointers or 64 labels,
// a pointer or label outside the datagram, or a label of the reserved kinds.
std::optional<DnsName> readDnsName(const WireReader& datagram, std::size_t offset);

// Collects the records of one datagram: the questions are skipped, then the answer,
// authority and additional sections are read, each only when the one before was read whole.
DnsAnswer parseDnsAnswer(std::span<const std::uint8_t> datagram);

// A server that an answer announces.
struct FoundServer {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    std::string label; // the TXT text
};

// The server to dial for an answer to the query for `queryName` (the service type followed
// by ".local."), or none: it needs a port and an address (IPv4 unless IPv6 is preferred and
// known), and a PTR name that ends with the query name. A TLS server is known by "SSL" in
// the PTR name or by the TLS service type in it, in any letter case.
std::optional<FoundServer> serverOfAnswer(const DnsAnswer& answer, std::string_view queryName, bool preferIPv6);
