/*
 * Runs one side of a rendezvous punch over a single UDP socket. start does the key exchange, the
 * registration and any connect request on the calling thread, then runs punch on a worker thread.
 * punch sends keepalives and passes each full-size datagram, decrypted with ownKey, to handle.
 * handle updates answered, confirmed and path under the lock, and waitForPath waits for confirmed,
 * stops the worker and hands the socket to the caller.
 */
#include "RendezvousPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rendezvous_tool {

namespace {

constexpr int answerWaitMs = 1000;
constexpr auto keepaliveInterval = std::chrono::seconds(1);

// Returns the address in host order; when parsing fails, ok is false and the result is 0, because
// the address starts zeroed.
std::uint32_t parseIpv4(const std::string& text, bool& ok)
{
    in_addr address{};
    ok = inet_pton(AF_INET, text.c_str(), &address) == 1;
    return ntohl(address.s_addr);
}

} // namespace

RendezvousPeer::RendezvousPeer(PeerOptions options) : options(std::move(options)) {}

// Joining the worker first keeps the socket open while punch may still poll it; a socket that has
// been handed over belongs to the caller.
RendezvousPeer::~RendezvousPeer()
{
    stop();
    if (socket >= 0 && !handedOver)
        ::close(socket);
}

// punch checks stopping on each poll round of at most 100 ms; a second call finds the thread
// already joined.
void RendezvousPeer::stop()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
}

bool RendezvousPeer::await(Packet& packet, std::uint32_t& fromAddress, std::uint16_t& fromPort)
{
    pollfd readable{socket, POLLIN, 0};
    if (poll(&readable, 1, answerWaitMs) <= 0)
        return false;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length, so longer and shorter datagrams
    // alike fail the size check below; the sender is reported either way.
    const ssize_t received = recvfrom(socket, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &length);
    fromAddress = ntohl(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    return received == static_cast<ssize_t>(packetSize);
}

void RendezvousPeer::sendTo(std::uint32_t address, std::uint16_t port, const Key& key, const Packet& packet)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    const Packet ciphered = encrypt(key, packet);
    sendto(socket, ciphered.data(), ciphered.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::string RendezvousPeer::start()
{
    bool ok = false;
    const std::uint32_t local = parseIpv4(options.localAddress, ok);
    if (!ok)
        return "not an IPv4 address: " + options.localAddress;
    serverAddress = parseIpv4(options.serverAddress, ok);
    if (!ok)
        return "not an IPv4 address: " + options.serverAddress;
    serverPort = options.serverPort;

    // The address is bound with port 0, so the kernel picks a port and getsockname reads it back
    // for the registration's localPort; if socket fails, the short-circuit skips bind.
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local);
    socklen_t length = sizeof address;
    if (socket < 0 || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string("socket: ") + std::strerror(errno);

    // Key exchange: the client key packet travels in the clear.
    KeyPair keys;
    if (!keys.generate())
        return "cannot make a key pair";
    Packet hello{};
    hello[0] = clientKey;
    putBytes(hello, field::publicKey, keys.publicKey());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(serverAddress);
    server.sin_port = htons(serverPort);
    sendto(socket, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    Packet answer{};
    std::uint32_t fromAddress = 0;
    std::uint16_t fromPort = 0;
    if (!await(answer, fromAddress, fromPort) || answer[0] != serverKey)
        return "no key from the rendezvous server";
    const auto agreed = keys.agree(getBytes<32>(answer, field::publicKey));
    if (!agreed)
        return "no session key";
    // The agreed key is used with the server. Because the server passes it to peers in peerFound,
    // it is also the key that peers encrypt to this side with.
    ownKey = *agreed;
    sessionId = get32(answer, field::sessionId);

    Packet registration{};
    registration[0] = registerRequest;
    put32(registration, field::sessionId, sessionId);
    putBytes(registration, field::identity, options.identity);
    putBytes(registration, field::pin, options.pin);
    registration[field::mode] = 1;
    put16(registration, field::localPort, ntohs(address.sin_port));
    put32(registration, field::localIpv4, local);
    sendTo(serverAddress, serverPort, ownKey, registration);
    if (!await(answer, fromAddress, fromPort))
        return "no registration answer";
    const Packet ack = decrypt(ownKey, answer);
    if (ack[0] != registerAck || ack[field::ackResult] == 0)
        return "not registered";
    if (options.wanted) {
        Packet request{};
        request[0] = connectRequest;
        put32(request, field::sessionId, sessionId);
        putBytes(request, field::identity, options.wanted->identity);
        putBytes(request, field::pin, options.wanted->pin);
        sendTo(serverAddress, serverPort, ownKey, request);
    }

    worker = std::thread(&RendezvousPeer::punch, this);
    return {};
}

void RendezvousPeer::punch()
{
    auto lastKeepalive = std::chrono::steady_clock::now();
    while (!stopping) {
        if (std::chrono::steady_clock::now() - lastKeepalive >= keepaliveInterval) {
            Packet keepaliveRequest{};
            keepaliveRequest[0] = keepalive;
            put32(keepaliveRequest, field::sessionId, sessionId);
            sendTo(serverAddress, serverPort, ownKey, keepaliveRequest);
            lastKeepalive = std::chrono::steady_clock::now();
        }
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        Packet datagram{};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = recvfrom(socket, datagram.data(), datagram.size(), MSG_TRUNC | MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &length);
        if (received != static_cast<ssize_t>(packetSize))
            continue;
        // Server packets and peer probes alike are decrypted with ownKey, since peers encrypt with
        // the key the server introduced for this side.
        handle(decrypt(ownKey, datagram), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
        // handle's writes are read under the lock; once the path is confirmed, the worker wakes
        // waitForPath and ends.
        std::lock_guard guard(lock);
        if (confirmed) {
            pathReady.notify_all();
            return;
        }
    }
}

// Records the endpoint the packet actually came from, not the endpoints that peerFound listed; the
// text stops at its first zero byte or after textSize bytes.
void RendezvousPeer::keepPeer(std::uint32_t address, std::uint16_t port, const Packet& packet, std::size_t keyAt,
                              std::size_t textAt)
{
    path.peerAddress = address;
    path.peerPort = port;
    path.peerIdentity = getBytes<16>(packet, field::identity);
    path.peerKey = getBytes<32>(packet, keyAt);
    const auto text = getBytes<field::textSize>(packet, textAt);
    path.peerText.assign(reinterpret_cast<const char*>(text.data()), strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
    path.ownKey = ownKey;
}

void RendezvousPeer::handle(const Packet& packet, std::uint32_t fromAddress, std::uint16_t fromPort)
{
    std::lock_guard guard(lock);
    switch (packet[0]) {
    // Only the connecting role probes. The probe carries ownKey so that the receiver can answer
    // encrypted to it, and it carries roleText cut to textSize with the rest left zero.
    case peerFound: {
        if (options.role != PeerRole::connects)
            return;
        Packet probeRequest{};
        probeRequest[0] = probe;
        put32(probeRequest, field::sessionId, sessionId);
        putBytes(probeRequest, field::identity, options.identity);
        putBytes(probeRequest, field::probeKey, ownKey);
        for (std::size_t i = 0; i < options.roleText.size() && i < field::textSize; ++i)
            probeRequest[field::probeText + i] = static_cast<std::uint8_t>(options.roleText[i]);
        const Key peerKey = getBytes<32>(packet, field::peerKey);
        // The reported local endpoint is tried before the public one the server saw; an endpoint
        // with a zero port or zero address is skipped.
        for (const std::size_t endpoint : {field::endpoint2, field::endpoint1}) {
            const std::uint16_t port = get16(packet, endpoint);
            const std::uint32_t address = get32(packet, endpoint + 2);
            if (port != 0 && address != 0)
                sendTo(address, port, peerKey, probeRequest);
        }
        return;
    }
    case probe: {
        if (options.role != PeerRole::waits || answered)
            return;
        keepPeer(fromAddress, fromPort, packet, field::probeKey, field::probeText);
        Packet reply{};
        reply[0] = probeAnswer;
        put32(reply, field::sessionId, sessionId);
        putBytes(reply, field::identity, options.identity);
        for (std::size_t i = 0; i < field::textSize; ++i)
            reply[field::answerText + i] = packet[field::probeText + i];
        putBytes(reply, field::answerKey, ownKey);
        sendTo(fromAddress, fromPort, path.peerKey, reply);
        answered = true;
        return;
    }
    case probeAnswer: {
        // A side that has already answered a probe ignores answers. The side that is answered
        // first sends done and takes the connecting part, with waits false.
        if (confirmed || answered)
            return;
        keepPeer(fromAddress, fromPort, packet, field::answerKey, field::answerText);
        Packet doneNotice{};
        doneNotice[0] = done;
        put32(doneNotice, field::sessionId, sessionId);
        sendTo(fromAddress, fromPort, path.peerKey, doneNotice);
        path.waits = false;
        confirmed = true;
        return;
    }
    case done:
        // Only a side that answered a probe accepts done, and it accepts it once; that side then
        // waits for the connection.
        if (answered && !confirmed) {
            path.waits = true;
            confirmed = true;
        }
        return;
    default:
        return;
    }
}

std::optional<PunchedPath> RendezvousPeer::waitForPath(std::chrono::milliseconds limit)
{
    std::unique_lock guard(lock);
    if (!pathReady.wait_for(guard, limit, [this] { return confirmed; }))
        return std::nullopt;
    // The lock is released before stop because punch takes it after each handle, and joining while
    // holding it would block both threads.
    guard.unlock();
    stop();
    // After the join no thread writes path, so the copy is complete; handedOver keeps the
    // destructor from closing the socket returned here.
    PunchedPath result = path;
    result.socket = socket;
    handedOver = true;
    return result;
}

} // namespace rendezvous_tool
