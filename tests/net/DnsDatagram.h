#pragma once
// Multicast DNS answers for the tests, built byte by byte from their parts, so that a test
// can make well-formed answers and break them in exactly one place.

#include <cstdint>
#include <string>
#include <vector>

namespace nettest {

class DnsDatagram {
public:
    using Bytes = std::vector<std::uint8_t>;

    // A response header (id 0, flags 0x8400) with the given counts.
    DnsDatagram(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities = 0,
                std::uint16_t additionals = 0);

    // A dotted name as labels and the terminating zero.
    DnsDatagram& name(const std::string& dotted);
    // A compression pointer to `offset`.
    DnsDatagram& pointer(std::uint16_t offset);
    DnsDatagram& u16(std::uint16_t value);
    DnsDatagram& raw(const Bytes& bytes);
    // Type, class IN, TTL 120 and the data length; the data follows with raw().
    DnsDatagram& recordHeader(std::uint16_t type, std::uint16_t dataLength);
    // A whole record named `owner`.
    DnsDatagram& record(const std::string& owner, std::uint16_t type, const Bytes& data);

    std::size_t size() const { return bytes.size(); }
    const Bytes& data() const { return bytes; }

    static Bytes nameBytes(const std::string& dotted);
    static Bytes srvData(std::uint16_t port, const std::string& target = "hub.local.");
    static Bytes txtData(const std::string& text);

private:
    Bytes bytes;
};

// PTR to `instance`, SRV with `port`, A 192.168.1.9 and TXT `label`, all in the answer
// section; port 0 leaves the SRV out.
DnsDatagram::Bytes serverAnswer(const std::string& instance, std::uint16_t port, const std::string& label);

enum DnsType : std::uint16_t { kDnsA = 1, kDnsPtr = 12, kDnsTxt = 16, kDnsAaaa = 28, kDnsSrv = 33 };

} // namespace nettest
