/*
 * Reads an mDNS answer datagram through a bounds-checked WireReader. parseDnsAnswer walks the
 * header counts and skips the questions with readDnsName, then hands each record's type and data
 * range to collect. collect keeps the last readable A, AAAA, PTR, SRV and TXT values in one
 * DnsAnswer. serverOfAnswer then decides from that answer alone whether there is a server to dial,
 * and nothing is kept between datagrams.
 */
#include "net/DnsAnswer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "net/WireFields.h"

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kRecordFixedBytes = 10; // type, class, TTL, data length
constexpr std::size_t kQuestionFixedBytes = 4; // type, class
// Each pointer jump counts once, so a pointer that leads back to itself ends the read after 16
// jumps instead of looping.
constexpr int kMaxPointers = 16;
constexpr int kMaxLabels = 64;

enum RecordType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33 };

void appendBounded(std::string& text, std::string_view part, std::size_t limit)
{
    // Subtracting through min keeps the count from wrapping when text is already at or past the
    // limit: with limit 254 and 250 bytes held, a 10-byte part adds 4 and any later part adds 0.
    text.append(part.substr(0, limit - std::min(limit, text.size())));
}

std::string lowerCase(std::string_view text)
{
    std::string lowered(text);
    // Each character passes to tolower as unsigned char, since a negative char value is undefined
    // there.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// The numeric text of an address record of exactly `Size` bytes; "" for another length or
// the unspecified address, which names no server.
template <int Family, std::size_t Size>
std::string addressText(std::span<const std::uint8_t> data)
{
    if (data.size() != Size || std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; }))
        return "";
    std::array<std::uint8_t, Size> address{};
    std::copy(data.begin(), data.end(), address.begin());
    char text[INET6_ADDRSTRLEN] = "";
    return inet_ntop(Family, address.data(), text, sizeof text) ? text : "";
}

// Keeps what a record says, by its type; the section, class and TTL do not matter.
void collect(const WireReader& datagram, std::uint16_t type, std::size_t offset, std::size_t length, DnsAnswer& answer)
{
    const std::span<const std::uint8_t> data = datagram.range(offset, length);
    switch (type) {
    case kA:
        if (std::string text = addressText<AF_INET, 4>(data); !text.empty())
            answer.ipv4Text = text;
        break;
    case kAaaa:
        if (std::string text = addressText<AF_INET6, 16>(data); !text.empty())
            answer.ipv6Text = text;
        break;
    case kPtr:
        // The target may point anywhere in the datagram, but its own bytes lie in the record.
        if (length >= 2) {
            // readDnsName reads from the whole datagram, so a target compressed into an earlier
            // record still resolves.
            const std::optional<DnsName> target = readDnsName(datagram, offset);
            if (target && target->end <= offset + length)
                answer.ptrName = target->text;
        }
        break;
    case kTxt: {
        const WireReader record(data);
        // The TXT length byte is trusted only up to the bytes the record holds: a length byte of
        // 50 in a 20-byte record takes 19 bytes, and at most maxTxtBytes of them are kept.
        const std::size_t textLength = std::min<std::size_t>(record.u8(0), record.rest(1).size());
        const std::span<const std::uint8_t> text = record.range(1, std::min(textLength, DnsAnswer::maxTxtBytes));
        answer.txtText.assign(text.begin(), text.end());
        break;
    }
    case kSrv:
        // The SRV data holds priority and weight in its first four bytes, so the port is in bytes
        // 4 and 5; shorter data sets the port to 0, which serverOfAnswer refuses.
        answer.port = length >= 8 ? WireReader(data).u16be(4) : 0;
        break;
    default:
        break;
    }
}

} // namespace

std::optional<DnsName> readDnsName(const WireReader& datagram, std::size_t offset)
{
    DnsName name;
    std::optional<std::size_t> end;
    int pointers = 0;
    int labels = 0;
    for (std::size_t at = offset;;) {
        if (!datagram.has(at, 1))
            return std::nullopt;
        const std::uint8_t length = datagram.u8(at);
        // The two top bits set mark a pointer, whose low 14 bits give the datagram offset to
        // continue at.
        if ((length & 0xC0) == 0xC0) {
            if (!datagram.has(at, 2) || ++pointers > kMaxPointers)
                return std::nullopt;
            // The name's own bytes end after its first pointer, so later jumps must not move end.
            if (!end)
                end = at + 2;
            at = datagram.u16be(at) & 0x3FFF;
            continue;
        }
        if ((length & 0xC0) != 0)
            return std::nullopt; // the reserved label kinds
        if (length == 0) {
            // Without any pointer, the name ends just past the zero length byte.
            name.end = end ? *end : at + 1;
            return name;
        }
        if (++labels > kMaxLabels)
            return std::nullopt;
        const std::span<const std::uint8_t> label = datagram.range(at + 1, length);
        // Since length is at least 1 here, an empty range means the label runs past the datagram.
        if (label.empty())
            return std::nullopt;
        appendBounded(name.text, {reinterpret_cast<const char*>(label.data()), label.size()}, DnsAnswer::maxNameBytes);
        appendBounded(name.text, ".", DnsAnswer::maxNameBytes);
        at += 1 + length;
    }
}

DnsAnswer parseDnsAnswer(std::span<const std::uint8_t> bytes)
{
    const WireReader datagram(bytes);
    DnsAnswer answer;
    if (!datagram.has(0, kHeaderBytes))
        return answer;
    std::size_t at = kHeaderBytes;
    // The question count sits at header offset 4, and each question is a name followed by its type
    // and class.
    for (std::uint16_t question = datagram.u16be(4); question > 0; --question) {
        const std::optional<DnsName> name = readDnsName(datagram, at);
        if (!name)
            return answer;
        at = name->end + kQuestionFixedBytes;
    }
    // Each record moves on by at least its fixed fields, so the counts cannot keep the loop
    // going beyond the datagram.
    for (std::size_t countOffset : {6, 8, 10}) {
        // Offsets 6, 8 and 10 hold the answer, authority and additional counts, and their records
        // are read back to back as one run.
        for (std::uint16_t record = datagram.u16be(countOffset); record > 0; --record) {
            if (const std::optional<DnsName> name = readDnsName(datagram, at))
                at = name->end;
            if (!datagram.has(at, kRecordFixedBytes))
                return answer;
            const std::uint16_t type = datagram.u16be(at);
            const std::uint16_t length = datagram.u16be(at + 8);
            const std::size_t data = at + kRecordFixedBytes;
            // A record whose data would run past the datagram is not collected, but at still moves
            // past it, so the next has check ends the parse.
            if (datagram.has(data, length))
                collect(datagram, type, data, length, answer);
            at = data + length;
        }
    }
    return answer;
}

std::optional<FoundServer> serverOfAnswer(const DnsAnswer& answer, std::string_view queryName, bool preferIPv6)
{
    std::string host;
    if (!answer.ipv4Text.empty()) {
        if (answer.port == 0)
            return std::nullopt;
        // With both addresses known, IPv6 is taken only when it is preferred; an answer with only
        // IPv6 uses it whatever the preference.
        host = preferIPv6 && !answer.ipv6Text.empty() ? answer.ipv6Text : answer.ipv4Text;
    } else if (!answer.ipv6Text.empty() && answer.port != 0) {
        host = answer.ipv6Text;
    } else {
        return std::nullopt;
    }
    // DNS names compare ignoring letter case.
    const std::string name = lowerCase(answer.ptrName);
    const std::string query = lowerCase(queryName);
    // The PTR name must end with the query name: "Box._x._tcp.local." matches the query
    // "_x._tcp.local." once both are lowered.
    if (name.size() < query.size() || name.compare(name.size() - query.size(), query.size(), query) != 0)
        return std::nullopt;
    // "SSL" is looked for in the PTR name as received, while the TLS service type is looked for in
    // the lowered name.
    const bool tls = answer.ptrName.find("SSL") != std::string::npos ||
                     name.find("_ssl_qnusb._tcp") != std::string::npos;
    return FoundServer{host, answer.port, tls, answer.txtText};
}
