/*
 * Answers multicast DNS browsing for one service. answerServiceQuery() parses the first question
 * of a datagram and, when it asks for the service type's PTR or ANY records, builds a response of
 * PTR, SRV, TXT and A records from the ServiceRecords. ServiceAnnouncer binds the multicast DNS
 * port, joins the group on the interface of the records' IPv4 address, and runs a thread that
 * passes each received datagram to answerServiceQuery() and sends back any answer. Its destructor
 * wakes that thread through the wake-up descriptor and joins it.
 */
#include "fakeserver/ServiceAnnouncer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace fakeserver {

namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kResponseFlags = 0x8400; // a response, authoritative
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer; the remaining bits are the class
// itself.
constexpr std::uint16_t kUnicastResponse = 0x8000;
constexpr std::uint32_t kTtlSeconds = 120;

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t value)
{
    // Big-endian, as DNS requires: 0x8400 is written as 0x84 then 0x00.
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

// A dotted name (a trailing dot being no label) as its labels and the root.
void putName(Bytes& out, const std::string& dotted)
{
    // Each label is its length byte followed by its characters, so "HOST.local." becomes 4 "HOST"
    // 5 "local" 0. Empty labels from doubled or trailing dots are skipped.
    for (std::size_t begin = 0; begin < dotted.size();) {
        std::size_t dot = dotted.find('.', begin);
        if (dot == std::string::npos)
            dot = dotted.size();
        if (dot > begin) {
            out.push_back(std::uint8_t(dot - begin));
            out.insert(out.end(), dotted.begin() + std::ptrdiff_t(begin), dotted.begin() + std::ptrdiff_t(dot));
        }
        begin = dot + 1;
    }
    out.push_back(0);
}

void putRecord(Bytes& out, const std::string& owner, std::uint16_t type, const Bytes& data)
{
    putName(out, owner);
    put16(out, type);
    put16(out, kClassIn);
    // The 32-bit TTL goes out as two 16-bit halves: 120 gives 0x0000 then 0x0078.
    put16(out, std::uint16_t(kTtlSeconds >> 16));
    put16(out, std::uint16_t(kTtlSeconds));
    put16(out, std::uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return std::uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

struct Question {
    std::string name; // dotted, without the trailing dot
    std::uint16_t type = 0;
    std::uint16_t queryClass = 0;
};

// The first question of a query made of plain labels; none for a response, a query without
// questions or one whose first name is compressed or runs past the datagram.
std::optional<Question> firstQuestion(std::span<const std::uint8_t> datagram)
{
    // Rejects datagrams shorter than the header, responses (the top bit of the flags at byte 2),
    // and datagrams whose question count at byte 4 is zero.
    if (datagram.size() < kHeaderBytes || (read16(datagram, 2) & 0x8000) || read16(datagram, 4) == 0)
        return std::nullopt;
    Question question;
    std::size_t at = kHeaderBytes;
    while (at < datagram.size() && datagram[at] != 0) {
        const std::size_t length = datagram[at];
        // A length above 63 is a compression pointer or a reserved form, neither of which is
        // followed here.
        if (length > 63 || at + 1 + length > datagram.size())
            return std::nullopt;
        if (!question.name.empty())
            question.name += '.';
        question.name.append(reinterpret_cast<const char*>(datagram.data() + at + 1), length);
        at += 1 + length;
    }
    // Needs the terminating zero byte plus four bytes of type and class. A name that ran to the
    // end of the datagram also fails here.
    if (at + 5 > datagram.size())
        return std::nullopt;
    question.type = read16(datagram, at + 1);
    question.queryClass = read16(datagram, at + 3);
    return question;
}

bool sameName(const std::string& a, const std::string& b)
{
    // The comparison ignores letter case, as DNS names do. The unsigned char cast keeps tolower
    // defined for bytes above 127.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

in_addr ipv4Address(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::invalid_argument("multicast DNS needs a numeric IPv4 address, not " + text);
    return address;
}

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::vector<std::uint8_t> answerServiceQuery(std::span<const std::uint8_t> query, const ServiceRecords& records)
{
    const std::optional<Question> question = firstQuestion(query);
    const std::string serviceName = records.serviceType + ".local";
    // The class test masks off the unicast-response bit, so class IN questions are answered
    // whether or not they ask for a unicast reply.
    if (!question || !sameName(question->name, serviceName) ||
        (question->type != kTypePtr && question->type != kTypeAny) ||
        (question->queryClass & ~kUnicastResponse) != kClassIn)
        return {};

    const std::string instance = records.hostName + "." + serviceName + ".";
    const std::string host = records.hostName + ".local.";
    Bytes answer;
    // The ID is zero and no question is echoed back in the response.
    put16(answer, 0);
    put16(answer, kResponseFlags);
    put16(answer, 0); // questions
    put16(answer, 4); // answers
    put16(answer, 0); // authorities
    put16(answer, 0); // additionals

    Bytes pointer;
    putName(pointer, instance);
    putRecord(answer, serviceName + ".", kTypePtr, pointer);
    Bytes service;
    put16(service, 0); // priority
    put16(service, 0); // weight
    put16(service, records.port);
    putName(service, host);
    putRecord(answer, instance, kTypeSrv, service);
    // A TXT character-string holds at most 255 bytes, so longer text is truncated. An empty text
    // gives the single byte 0.
    Bytes text{std::uint8_t(std::min<std::size_t>(records.text.size(), 255))};
    text.insert(text.end(), records.text.begin(), records.text.begin() + text[0]);
    putRecord(answer, instance, kTypeTxt, text);
    // This can throw std::invalid_argument. The constructor already parsed the same address, so a
    // running announcer passes here.
    const in_addr address = ipv4Address(records.address);
    // s_addr is already in network order, so its bytes are the octets in wire order.
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    putRecord(answer, host, kTypeA, Bytes(octets, octets + 4));
    return answer;
}

ServiceAnnouncer::ServiceAnnouncer(ServiceRecords records)
    : records_(std::move(records)), socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    // socket_ owns the descriptor, so any later throw in this constructor closes it.
    if (socket_.get() < 0)
        throwErrno("multicast DNS socket");
    const in_addr interface = ipv4Address(records_.address);
    ip_mreq group{};
    inet_pton(AF_INET, kMdnsGroup, &group.imr_multiaddr);
    group.imr_interface = interface;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kMdnsPort);
    const int on = 1;
    // Other responders of this machine (and a client that wants multicast answers) share the port.
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throwErrno("multicast DNS port");
    // Joining the group on, and sending from, the interface that has the records' address keeps
    // queries and answers on that network.
    if (::setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
        ::setsockopt(socket_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        throwErrno("multicast DNS group on " + records_.address);
    // The thread is started last, so a throw above leaves no thread to join.
    thread_ = std::thread([this] { run(); });
}

ServiceAnnouncer::~ServiceAnnouncer()
{
    // Wakes the thread's poll. waitForSocket then returns Woken, and run() returns so the join
    // completes.
    wakeup_.signal();
    thread_.join();
}

void ServiceAnnouncer::run()
{
    std::uint8_t buffer[2048];
    // Any result other than Ready, whether the wake-up or a poll failure, ends the thread.
    while (waitForSocket(socket_.get(), false, wakeup_.fd()) == SocketWait::Ready) {
        sockaddr_in source{};
        socklen_t sourceLength = sizeof source;
        const ssize_t received = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&source), &sourceLength);
        // MSG_DONTWAIT keeps the thread from blocking in recvfrom, where the wake-up could not
        // reach it. Errors and empty datagrams are skipped.
        if (received <= 0)
            continue;
        const std::span<const std::uint8_t> query(buffer, std::size_t(received));
        const Bytes answer = answerServiceQuery(query, records_);
        if (answer.empty())
            continue;
        const bool unicast =
            ntohs(source.sin_port) != kMdnsPort || (firstQuestion(query)->queryClass & kUnicastResponse) != 0;
        sockaddr_in target = source;
        // Only the address changes. The port stays the source's, which in this branch is 5353.
        if (!unicast)
            inet_pton(AF_INET, kMdnsGroup, &target.sin_addr);
        ::sendto(socket_.get(), answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target);
    }
}

}  // namespace fakeserver
