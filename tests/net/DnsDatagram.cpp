/*
 * Builds DNS datagrams by appending big-endian fields to one byte vector: the constructor writes
 * the header, and the chained writers add names, pointers and records in the order called. The
 * caller keeps the header's counts in step with what it appends, as serverAnswer does.
 */
#include "net/DnsDatagram.h"

#include "support/AppendBytes.h"

namespace nettest {

DnsDatagram::DnsDatagram(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities,
                         std::uint16_t additionals)
{
    // Six 16-bit fields make a 12-byte header, so the first question or record starts at offset
    // 12.
    u16(0).u16(0x8400).u16(questions).u16(answers).u16(authorities).u16(additionals);
}

DnsDatagram::Bytes DnsDatagram::nameBytes(const std::string& dotted)
{
    Bytes out;
    std::size_t begin = 0;
    // Each label becomes its length byte and its characters, e.g. "hub.local." gives 3 h u b 5 l o
    // c a l 0; a trailing dot ends the loop without adding an empty label.
    while (begin < dotted.size()) {
        std::size_t dot = dotted.find('.', begin);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(std::uint8_t(dot - begin));
        out.insert(out.end(), dotted.begin() + long(begin), dotted.begin() + long(dot));
        begin = dot + 1;
    }
    out.push_back(0);
    return out;
}

DnsDatagram& DnsDatagram::name(const std::string& dotted)
{
    return raw(nameBytes(dotted));
}

DnsDatagram& DnsDatagram::pointer(std::uint16_t offset)
{
    return u16(std::uint16_t(0xC000 | offset));
}

DnsDatagram& DnsDatagram::u16(std::uint16_t value)
{
    bytes.push_back(std::uint8_t(value >> 8));
    bytes.push_back(std::uint8_t(value));
    return *this;
}

DnsDatagram& DnsDatagram::raw(const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

DnsDatagram& DnsDatagram::recordHeader(std::uint16_t type, std::uint16_t dataLength)
{
    // Class 1 is IN; the two words 0 and 120 form the 32-bit TTL of 120.
    return u16(type).u16(1).u16(0).u16(120).u16(dataLength);
}

DnsDatagram& DnsDatagram::record(const std::string& owner, std::uint16_t type, const Bytes& data)
{
    return name(owner).recordHeader(type, std::uint16_t(data.size())).raw(data);
}

DnsDatagram::Bytes DnsDatagram::srvData(std::uint16_t port, const std::string& target)
{
    // Priority and weight are zero, then the port high byte first, then the target as a name.
    Bytes data = {0, 0, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port)};
    const Bytes targetName = nameBytes(target);
    data.insert(data.end(), targetName.begin(), targetName.end());
    return data;
}

DnsDatagram::Bytes DnsDatagram::txtData(const std::string& text)
{
    Bytes data = {std::uint8_t(text.size())};
    testsupport::appendBytes(data, text);
    return data;
}

DnsDatagram::Bytes serverAnswer(const std::string& instance, std::uint16_t port, const std::string& label)
{
    const std::string type = instance.substr(instance.find('.') + 1);
    // The answer count follows whether the SRV record is written, so it always matches the records
    // appended.
    DnsDatagram datagram(0, port ? 4 : 3);
    datagram.record(type, kDnsPtr, DnsDatagram::nameBytes(instance));
    if (port)
        datagram.record(instance, kDnsSrv, DnsDatagram::srvData(port));
    datagram.record("hub.local.", kDnsA, {192, 168, 1, 9});
    datagram.record(instance, kDnsTxt, DnsDatagram::txtData(label));
    return datagram.data();
}

} // namespace nettest
