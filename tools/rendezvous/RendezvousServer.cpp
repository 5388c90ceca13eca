/*
 * Runs a test rendezvous server on one UDP socket: serve polls it every 100 ms and passes each
 * full-size datagram to handle under the lock. Sessions are keyed by the sender's packed endpoint.
 * A key packet sent in the clear creates or replaces a session, and later packets from that
 * endpoint are decrypted with its key. Every registration is appended to seen, which registrations
 * copies out, and accepted ones map their identity to its endpoint, where connect requests find
 * the target to introduce.
 */
#include "RendezvousServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rendezvous_tool {

namespace {

std::uint64_t endpointKey(std::uint32_t address, std::uint16_t port)
{
    return static_cast<std::uint64_t>(address) << 16 | port;
}

sockaddr_in socketAddress(std::uint64_t endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(endpoint >> 16));
    address.sin_port = htons(static_cast<std::uint16_t>(endpoint));
    return address;
}

} // namespace

// There is one per endpoint that completed a key exchange; registered is set only by an accepted
// registration, and a connect request needs it on both sides.
struct RendezvousServer::Session {
    std::uint32_t id = 0;
    Key key{};
    bool registered = false;
    Registration registration;
};

RendezvousServer::RendezvousServer(ServerOptions options)
    : options(std::move(options)), answerKeepalives(this->options.answerKeepalives)
{
}

RendezvousServer::~RendezvousServer()
{
    stop();
}

std::string RendezvousServer::start()
{
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return std::string("socket: ") + std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1)
        return "not an IPv4 address: " + options.address;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "bind " + options.address + ": " + std::strerror(errno);
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    worker = std::thread(&RendezvousServer::serve, this);
    return {};
}

void RendezvousServer::stop()
{
    // Joining before close keeps serve from polling a closed descriptor; a second call finds no
    // thread and a socket of -1.
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (socket >= 0)
        ::close(socket);
    socket = -1;
}

std::vector<Registration> RendezvousServer::registrations() const
{
    std::lock_guard guard(lock);
    return seen;
}

void RendezvousServer::serve()
{
    while (!stopping) {
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        Packet datagram{};
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = recvfrom(socket, datagram.data(), datagram.size(), MSG_TRUNC | MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        // datagrams counts every received datagram, wrong-sized ones included; only datagrams of
        // exactly packetSize are handled.
        if (length < 0)
            continue;
        ++datagrams;
        if (static_cast<std::size_t>(length) == packetSize)
            handle(datagram, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
}

void RendezvousServer::handle(const Packet& datagram, std::uint32_t fromAddress, std::uint16_t fromPort)
{
    std::lock_guard guard(lock);
    // A known endpoint is looked up by address and port alone, so a sender whose port changes is a
    // stranger and must exchange keys again.
    const std::uint64_t from = endpointKey(fromAddress, fromPort);
    const auto found = sessions.find(from);
    if (found != sessions.end()) {
        Session& session = *found->second;
        const Packet packet = decrypt(session.key, datagram);
        // Unknown decrypted types fall through to the key check on the raw datagram, so a known
        // endpoint can send a fresh key packet and get a new session.
        switch (packet[0]) {
        case registerRequest:
            return onRegister(session, packet, from);
        case keepalive:
            // The ack is sent only when answering is enabled and the packet names this session;
            // the ack itself carries no session id.
            if (answerKeepalives && get32(packet, field::sessionId) == session.id) {
                Packet ack{};
                ack[0] = keepaliveAck;
                sendCiphered(from, session.key, ack);
            }
            return;
        case connectRequest:
            return onConnectRequest(session, packet, from);
        default:
            break;
        }
    }
    // Key packets travel in the clear.
    if (datagram[0] == clientKey)
        exchangeKeys(datagram, from);
}

void RendezvousServer::exchangeKeys(const Packet& packet, std::uint64_t from)
{
    KeyPair keys;
    if (!keys.generate())
        return;
    const auto agreed = keys.agree(getBytes<32>(packet, field::publicKey));
    if (!agreed)
        return;
    ++exchanges;
    auto session = std::make_unique<Session>();
    session->id = nextSessionId++;
    session->key = *agreed;
    Packet answer{};
    answer[0] = serverKey;
    put32(answer, field::sessionId, session->id);
    putBytes(answer, field::publicKey, keys.publicKey());
    // Assigning replaces any earlier session of this endpoint. registered may still map identities
    // here, but the fresh session is unregistered, so connect requests find no target until it
    // registers again.
    sessions[from] = std::move(session);
    send(from, answer);
}

void RendezvousServer::onRegister(Session& session, const Packet& packet, std::uint64_t from)
{
    if (get32(packet, field::sessionId) != session.id)
        return;
    Registration& registration = session.registration;
    registration.identity = getBytes<16>(packet, field::identity);
    registration.pin = getBytes<4>(packet, field::pin);
    registration.mode = packet[field::mode];
    registration.publicAddress = static_cast<std::uint32_t>(from >> 16);
    registration.publicPort = static_cast<std::uint16_t>(from);
    registration.localPort = get16(packet, field::localPort);
    registration.localAddress = get32(packet, field::localIpv4);
    registration.word = get32(packet, field::word);
    // The ack echoes a nonzero word from the registration; otherwise it builds one from the
    // session id, so session 3 gives 0xA5000003.
    const std::uint32_t word = registration.word != 0 ? registration.word : 0xA5000000u + session.id;
    const auto& refused = options.refusedSources;
    // Refusal compares only the public address; a refused registration is still recorded in seen
    // and acknowledged, with result 0.
    const bool accepted = std::find(refused.begin(), refused.end(), registration.publicAddress) == refused.end();
    session.registered = accepted;
    if (accepted)
        registered[registration.identity] = from;
    seen.push_back(registration);

    Packet ack{};
    ack[0] = registerAck;
    put32(ack, field::ackWord, word);
    ack[field::ackResult] = accepted ? 1 : 0;
    sendCiphered(from, session.key, ack);
}

void RendezvousServer::onConnectRequest(Session& session, const Packet& packet, std::uint64_t from)
{
    if (!session.registered || get32(packet, field::sessionId) != session.id)
        return;
    const Identity wanted = getBytes<16>(packet, field::identity);
    const Pin pin = getBytes<4>(packet, field::pin);
    // The latest registration of the wanted identity.
    const auto latest = registered.find(wanted);
    const auto found = latest != registered.end() ? sessions.find(latest->second) : sessions.end();
    // A target whose session has since been replaced or refused counts as absent, and the request
    // gets no answer.
    Session* target = found != sessions.end() && found->second->registered ? found->second.get() : nullptr;
    const std::uint64_t targetEndpoint = found != sessions.end() ? found->first : 0;
    if (target == nullptr)
        return;
    // A wrong pin is reported only to the requester, echoing the identity and pin it sent; the
    // target learns nothing.
    if (target->registration.pin != pin) {
        Packet refusal{};
        refusal[0] = wrongPin;
        putBytes(refusal, field::identity, wanted);
        putBytes(refusal, field::pin, pin);
        sendCiphered(from, session.key, refusal);
        return;
    }
    // Each side learns the other's key and both its endpoints: the one seen here, and the one
    // it reported as its own.
    auto introduce = [this](const Session& to, std::uint64_t toEndpoint, const Session& about) {
        Packet found{};
        found[0] = peerFound;
        // about.key is the other side's session key, which that side also holds as its own key, so
        // probes encrypted with it can be decrypted there.
        putBytes(found, field::peerKey, about.key);
        put16(found, field::endpoint1, about.registration.publicPort);
        put32(found, field::endpoint1 + 2, about.registration.publicAddress);
        put16(found, field::endpoint2, about.registration.localPort);
        const std::uint32_t local = options.introducedLocalAddress;
        // A nonzero introducedLocalAddress replaces only the reported local address; the reported
        // local port is kept.
        put32(found, field::endpoint2 + 2, local != 0 ? local : about.registration.localAddress);
        sendCiphered(toEndpoint, to.key, found);
    };
    introduce(session, from, *target);
    introduce(*target, targetEndpoint, session);
}

void RendezvousServer::send(std::uint64_t to, const Packet& packet)
{
    const sockaddr_in address = socketAddress(to);
    sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void RendezvousServer::sendCiphered(std::uint64_t to, const Key& key, const Packet& packet)
{
    send(to, encrypt(key, packet));
}

} // namespace rendezvous_tool
