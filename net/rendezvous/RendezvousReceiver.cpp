#include "net/rendezvous/RendezvousReceiver.h"

#include "net/rendezvous/RendezvousCipher.h"

#include <netinet/in.h>

#include <algorithm>

namespace {

void queuePacket(RendezvousContext& context, const RendezvousPacket& packet, const sockaddr_storage& destination,
                 const RendezvousKey& key)
{
    RendezvousQueueItem item;
    item.packet = packet;
    item.destination = destination;
    item.key = key;
    context.sendQueue->push(std::move(item));
}

sockaddr_storage socketAddressOf(const RendezvousEndpoint& endpoint)
{
    sockaddr_storage storage{};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return storage;
}

sockaddr_storage ownAddress(const RendezvousContext& context)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!context.socket.valid() || getsockname(context.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return address;
}

// The peer that got through: where its packet came from and what it said about itself.
void keepPeer(RendezvousContext& context, const RendezvousPeerHello& hello, const sockaddr_storage& sender)
{
    context.peerAddress = sender;
    context.localAddress = ownAddress(context);
    context.peerId = hello.senderId;
    context.peerKey = hello.senderKey;
    context.peerText = hello.text;
}

// Probes to both endpoints of the peer, the second endpoint first. An endpoint with no
// address or no port cannot be reached and is left out.
void onPeerFound(RendezvousContext& context, const RendezvousPeerFound& found)
{
    const char* role = context.callbacks.roleText != nullptr ? context.callbacks.roleText() : "";
    const RendezvousPacket probe = buildProbe(context.sessionId, context.own.id, context.ownSessionKey, role);
    for (const RendezvousEndpoint& endpoint : {found.endpoint2, found.endpoint1}) {
        if (endpoint.address == 0 || endpoint.port == 0)
            continue;
        queuePacket(context, probe, socketAddressOf(endpoint), found.peerKey);
    }
}

void onProbe(RendezvousContext& context, const RendezvousPeerHello& probe, const sockaddr_storage& sender)
{
    if (context.probeAnswered || probe.senderId != context.wanted.id)
        return;
    keepPeer(context, probe, sender);
    queuePacket(context, buildProbeAnswer(context.sessionId, context.own.id, probe.text, context.ownSessionKey), sender,
                context.peerKey);
    context.probeAnswered = true;
}

// The role is decided by what this side has queued, not by what its sender has sent by now:
// an answer of ours still waiting in the queue counts as given, else both sides could take
// the peer's answer for the first confirmation and both connect.
void onProbeAnswer(RendezvousContext& context, const RendezvousPeerHello& answer, const sockaddr_storage& sender)
{
    if (context.receivedConfirm || answer.senderId != context.wanted.id)
        return;
    context.receivedConfirm = true;
    if (context.probeAnswered) {
        context.serverModeResult = context.mode == 0;
        context.sendQueue->close();
        return;
    }
    keepPeer(context, answer, sender);
    context.probeAnswered = true;
    context.serverModeResult = false;
    queuePacket(context, buildDone(context.sessionId), sender, context.peerKey);
}

// A done confirms the answer this side gave; without one given there is nothing to confirm.
void onDone(RendezvousContext& context)
{
    if (context.receivedConfirm || !context.probeAnswered)
        return;
    context.receivedConfirm = true;
    context.serverModeResult = true;
    context.sendQueue->close();
}

// Only a refusal of the peer this attempt asked for, with the pin it asked with, counts:
// the owner drops that address.
void onWrongPin(RendezvousContext& context, const RendezvousWrongPin& refusal)
{
    if (refusal.refused != context.wanted)
        return;
    if (context.callbacks.wrongPin != nullptr)
        context.callbacks.wrongPin(refusal.refused.id, refusal.refused.pin, context.user);
}

} // namespace

void rendezvousHandleDatagram(RendezvousContext& context, std::span<const std::uint8_t> datagram,
                              const sockaddr_storage& sender)
{
    if (datagram.size() != rendezvousPacketSize)
        return;
    RendezvousPacket ciphered{};
    std::copy(datagram.begin(), datagram.end(), ciphered.begin());
    RendezvousPacket packet{};
    rendezvousDecrypt(context.ownSessionKey, ciphered, packet);
    rendezvousHandlePacket(context, packet, sender);
}

void rendezvousHandlePacket(RendezvousContext& context, const RendezvousPacket& packet, const sockaddr_storage& sender)
{
    switch (rendezvousPacketType(packet)) {
    case RENDEZVOUS_PEER_FOUND:
        onPeerFound(context, *readPeerFound(packet));
        break;
    case RENDEZVOUS_PROBE:
        onProbe(context, *readProbe(packet), sender);
        break;
    case RENDEZVOUS_PROBE_ANSWER:
        onProbeAnswer(context, *readProbeAnswer(packet), sender);
        break;
    case RENDEZVOUS_KEEPALIVE_ACK:
        context.heardNow();
        break;
    case RENDEZVOUS_DONE:
        onDone(context);
        break;
    case RENDEZVOUS_WRONG_PIN:
        onWrongPin(context, *readWrongPin(packet));
        break;
    default:
        break;
    }
}
