/*
 * Registers this host with the rendezvous server by trying every pair of local IPv4 address and
 * server address. For each usable interface address, a socket is bound to a kernel-chosen port.
 * Over that socket, a key exchange in the clear and then a ciphered registration are tried against
 * each server address in turn. The first accepted registration moves the socket and the session
 * data into the context. A refused registration abandons that socket and moves on to the next
 * interface.
 */
#include "net/rendezvous/RendezvousHandshake.h"

#include "app/PollTimeout.h"
#include "net/rendezvous/RendezvousCipher.h"
#include "net/rendezvous/RendezvousDatagram.h"
#include "net/rendezvous/RendezvousKeys.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

// At most this many addresses are taken, in the order getifaddrs lists them.
constexpr std::size_t maxInterfaceAddresses = 8;
// Each call to awaitPacket gets its own budget of this length, so one registration can wait about
// twice as long in total.
constexpr int answerWaitMs = 1000;

std::vector<in_addr> interfaceAddresses()
{
    std::vector<in_addr> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr && addresses.size() < maxInterfaceAddresses;
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (address.s_addr != htonl(INADDR_LOOPBACK))
            addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

// Port 0 is left in the address so the kernel picks the port. On any failure the socket is closed
// and returned invalid, and the caller skips that address.
RendezvousSocket boundSocket(in_addr address)
{
    RendezvousSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return socket;
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        socket.close();
    return socket;
}

// Returns the port and address in host order, or a value-initialised endpoint when getsockname
// fails or the socket is not IPv4.
RendezvousEndpoint localEndpoint(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
        return {};
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    return {ntohs(ipv4.sin_port), ntohl(ipv4.sin_addr.s_addr)};
}

// The next packet within the wait; datagrams of another length do not end the wait.
std::optional<RendezvousPacket> awaitPacket(const RendezvousContext& context, int socket, sockaddr_storage& from)
{
    // The deadline is fixed once, so ignored datagrams use up the same budget instead of
    // restarting it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerWaitMs);
    for (;;) {
        const int left = pollTimeoutUntil(deadline);
        if (left == 0 || context.isStopped())
            return std::nullopt;
        RendezvousPacket packet{};
        switch (receiveRendezvousDatagram(socket, left, packet, from)) {
        case RendezvousReceive::packet:
            return packet;
        case RendezvousReceive::ignored:
            continue;
        case RendezvousReceive::timedOut:
        // A receive error ends the wait just as a time-out does.
        case RendezvousReceive::error:
            return std::nullopt;
        }
    }
}

// What a successful registration leaves for the context.
struct Registration {
    RendezvousRegisterAck ack;
    RendezvousKey sessionKey{};
    sockaddr_storage serverAddress{};
    std::uint32_t sessionId = 0;
};

// Key exchange and registration with one server address.
std::optional<Registration> registerWith(RendezvousContext& context, RendezvousKeyPair& keys, int socket,
                                         const sockaddr_storage& server)
{
    Registration registration;
    // The client key is the only packet sent unciphered.
    if (!sendRendezvousDatagram(socket, buildClientKey(keys.publicKey()), server))
        return std::nullopt;
    // The sender of the server's key packet is taken as the server address for everything that
    // follows, so it may differ from the address that was asked.
    const auto keyPacket = awaitPacket(context, socket, registration.serverAddress);
    const auto serverKey = keyPacket ? readServerKey(*keyPacket) : std::nullopt;
    // Any empty step empties the rest of the chain. sessionKey also refuses an all-zero shared
    // secret.
    const auto sessionKey = serverKey ? keys.sessionKey(serverKey->serverPublicKey) : std::nullopt;
    if (!sessionKey)
        return std::nullopt;
    registration.sessionKey = *sessionKey;
    registration.sessionId = serverKey->sessionId;

    RendezvousRegistration request;
    request.sessionId = registration.sessionId;
    request.own = context.own;
    request.registrationWord = context.registrationWord;
    request.mode = context.mode;
    // The address and port the socket is bound to, as the server is told them.
    request.local = localEndpoint(socket);
    if (!sendCipheredRendezvousDatagram(socket, buildRegister(request), registration.sessionKey,
                                        registration.serverAddress))
        return std::nullopt;
    sockaddr_storage ackSender{};
    const auto ciphered = awaitPacket(context, socket, ackSender);
    if (!ciphered)
        return std::nullopt;
    RendezvousPacket packet{};
    // readRegisterAck checks only the type byte of the decrypted packet.
    rendezvousDecrypt(registration.sessionKey, *ciphered, packet);
    const auto ack = readRegisterAck(packet);
    if (!ack)
        return std::nullopt;
    registration.ack = *ack;
    return registration;
}

} // namespace

bool rendezvousHandshake(RendezvousContext& context)
{
    RendezvousKeyPair keys;
    if (const auto failure = keys.generate()) {
        rendezvousLog(context.callbacks.log, "%s", failure->c_str());
        return false;
    }
    for (const in_addr address : interfaceAddresses()) {
        if (context.isStopped())
            return false;
        RendezvousSocket socket = boundSocket(address);
        if (!socket.valid())
            continue;
        for (const sockaddr_storage& server : context.serverAddresses) {
            if (context.isStopped())
                return false;
            const auto registration = registerWith(context, keys, socket.get(), server);
            if (!registration)
                continue;
            if (context.callbacks.registered != nullptr)
                context.callbacks.registered(context.user, registration->ack.registrationWord, registration->ack.result);
            // A result of 0 abandons this socket and leaves the remaining server addresses untried
            // for it. Any other result is taken as acceptance.
            if (registration->ack.result == 0)
                break;
            context.registrationWord = registration->ack.registrationWord;
            context.ownSessionKey = registration->sessionKey;
            context.serverAddress = registration->serverAddress;
            context.sessionId = registration->sessionId;
            // The context keeps the very socket that registered, so its port stays the one the
            // server knows.
            context.socket = std::move(socket);
            return true;
        }
    }
    return false;
}
