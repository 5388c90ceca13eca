/*
 * Provides a multicast DNS responder for tests. The constructor opens a UDP socket on port 5353,
 * limited to one device and joined to the group there, plus a pipe used to stop it. A background
 * thread polls both, parses each datagram's header and first question name, stores each query
 * under the mutex, and sends every canned answer back to the sender. The destructor writes to the
 * pipe, joins the thread and closes all three descriptors. queries() returns a copy taken under
 * the mutex.
 */
#include "net/MdnsResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nettest {

namespace {

// Reads a big-endian 16-bit value: bytes 0x12 then 0x34 give 0x1234.
std::uint16_t be16(const std::uint8_t* bytes)
{
    return std::uint16_t(bytes[0] << 8 | bytes[1]);
}

// The fields of a query of plain labels; the name stays empty when it is not one.
MdnsResponder::Query readQuery(const std::uint8_t* bytes, std::size_t size)
{
    MdnsResponder::Query query;
    // A datagram under the 12-byte header keeps flags at 0xFFFF, whose top bit makes run skip it
    // as a response.
    if (size < 12)
        return query;
    query.id = be16(bytes);
    query.flags = be16(bytes + 2);
    query.questions = be16(bytes + 4);
    // Sums the header's answer, authority and additional counts.
    query.otherRecords = std::uint16_t(be16(bytes + 6) + be16(bytes + 8) + be16(bytes + 10));
    std::size_t at = 12;
    std::string name;
    // Stops at the zero terminator, at a length byte of 64 or more (for example a compression
    // pointer), or at a label that would run past the end.
    while (at < size && bytes[at] != 0 && bytes[at] < 64 && at + 1 + bytes[at] <= size) {
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(bytes + at + 1), bytes[at]);
        at += 1 + bytes[at];
    }
    // The name is kept only when a terminator is followed by four bytes of type and class, which
    // is why at + 5 must fit.
    if (at + 5 > size || bytes[at] != 0)
        return query;
    query.name = name;
    query.type = be16(bytes + at + 1);
    query.queryClass = be16(bytes + at + 3);
    return query;
}

} // namespace

MdnsResponder::MdnsResponder(const std::string& device, const std::string& address, std::vector<Bytes> answers)
    : answers(std::move(answers))
{
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    inet_pton(AF_INET, address.c_str(), &group.imr_interface);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    // Stops at the first failing step. Reuse lets the socket share port 5353 with others on the
    // host, and it binds the wildcard address so group datagrams arrive.
    const bool ok = fd >= 0 && pipe2(wake, O_CLOEXEC) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) == 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (!ok) {
        // Closes only the descriptors that were opened; the wake ends stay -1 when pipe2 failed.
        for (int descriptor : {fd, wake[0], wake[1]})
            if (descriptor >= 0)
                close(descriptor);
        throw std::runtime_error("cannot set up the mDNS responder on " + device);
    }
    // Started only after setup succeeds, because run uses fd, wake and answers.
    thread = std::thread([this] { run(); });
}

MdnsResponder::~MdnsResponder()
{
    // Any byte makes wake[0] readable, which ends run.
    const char stop = 0;
    (void)write(wake[1], &stop, 1);
    thread.join();
    for (int descriptor : {fd, wake[0], wake[1]})
        close(descriptor);
}

std::vector<MdnsResponder::Query> MdnsResponder::queries() const
{
    std::lock_guard<std::mutex> guard(lock);
    return heard;
}

void MdnsResponder::run()
{
    std::uint8_t buffer[2048];
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Waits without a timeout. The wake end is checked before reading, so stopping wins even
        // when a datagram is pending.
        if (poll(entries, 2, -1) < 0 || (entries[1].revents & POLLIN))
            return;
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (received <= 0)
            continue;
        Query query = readQuery(buffer, std::size_t(received));
        query.sourcePort = ntohs(source.sin_port);
        // Answers that come back through the multicast group are no queries.
        if (query.flags & 0x8000)
            continue;
        {
            std::lock_guard<std::mutex> guard(lock);
            heard.push_back(query);
        }
        // One unicast reply per answer, in the given order, to the query's source address and
        // port; send errors are ignored.
        for (const Bytes& answer : answers)
            sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source), length);
    }
}

} // namespace nettest
