/*
 * Runs a rendezvous attempt. The main loop retries the handshake until stopped, and each session
 * runs a sender, a receiver and a keep-alive thread over one shared context. The receiver and the
 * keep-alive thread push packets into the send queue, which the sender drains onto the socket, and
 * any of the three may set context.failed. A session that both sent and received a confirmation
 * hands its socket over; afterwards the per-session state and the own key are cleared.
 */
#include "net/rendezvous/RendezvousSession.h"

#include "app/SystemErrorText.h"
#include "app/ThreadStart.h"
#include "net/rendezvous/RendezvousDatagram.h"
#include "net/rendezvous/RendezvousHandshake.h"
#include "net/rendezvous/RendezvousReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto retryDelay = 10s;
// The receive timeout bounds how long the receiver waits before it checks sessionOver() again.
constexpr int receiveWaitMs = 1000;

std::string addressText(const sockaddr_storage& address)
{
    // Reads the storage as IPv4 only; the text stays "?" when inet_ntop fails.
    char text[INET_ADDRSTRLEN] = "?";
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(ipv4.sin_port));
}

void senderThread(RendezvousContext& context)
{
    while (!context.sessionOver()) {
        // An empty item means the queue was closed, which ends the sender.
        const std::optional<RendezvousQueueItem> item = context.sendQueue->take();
        if (!item)
            return;
        const std::uint8_t type = rendezvousPacketType(item->packet);
        if (!sendCipheredRendezvousDatagram(context.socket.get(), item->packet, item->key, item->destination)) {
            // A probe to an endpoint that cannot be reached is expected; the other one may
            // get through.
            if (type == RENDEZVOUS_PROBE) {
                rendezvousLog(context.callbacks.log, "Rendezvous probe to %s not sent: %s",
                              addressText(item->destination).c_str(), systemErrorText(errno).c_str());
                continue;
            }
            context.failed = true;
            return;
        }
        // Only a confirmation that actually left the socket counts towards the hand-over.
        if (type == RENDEZVOUS_PROBE_ANSWER || type == RENDEZVOUS_DONE)
            context.sentConfirm = true;
    }
}

void receiverThread(RendezvousContext& context)
{
    while (!context.sessionOver()) {
        RendezvousPacket ciphered{};
        sockaddr_storage sender{};
        switch (receiveRendezvousDatagram(context.socket.get(), receiveWaitMs, ciphered, sender)) {
        case RendezvousReceive::packet:
            rendezvousHandleDatagram(context, ciphered, sender);
            break;
        case RendezvousReceive::timedOut:
        case RendezvousReceive::ignored:
            break;
        // A receive error ends the whole session, not only this thread.
        case RendezvousReceive::error:
            context.failed = true;
            return;
        }
    }
}

// `sessionEnded` is stopped once the receiver has ended, which it does soon after the session is
// over, so that the keep-alive pause never holds the session's end up.
void keepaliveThread(RendezvousContext& context, StoppableWait& sessionEnded)
{
    // The server must be heard within one and a half keep-alive periods: with 20 seconds, 30 000
    // ms of silence fails the session.
    const auto silenceLimit = std::chrono::milliseconds(context.keepAliveSeconds * 1500);
    while (!context.sessionOver()) {
        // True means sessionEnded was stopped, so the thread ends without sending another
        // keep-alive.
        if (sessionEnded.waitFor(std::chrono::seconds(context.keepAliveSeconds)))
            return;
        if (!context.sessionOver()) {
            RendezvousQueueItem item;
            item.packet = buildKeepalive(context.sessionId);
            item.destination = context.serverAddress;
            item.key = context.ownSessionKey;
            context.sendQueue->push(std::move(item));
        }
        // lastHeard holds a count of steady_clock ticks, which is turned back into a time point
        // here.
        const auto lastHeard = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(context.lastHeard));
        if (std::chrono::steady_clock::now() - lastHeard >= silenceLimit)
            context.failed = true;
    }
}

void clearSessionState(RendezvousContext& context)
{
    // Called before and after each session, so no flag or peer key carries from one session into
    // the next.
    context.failed = false;
    context.sentConfirm = false;
    context.receivedConfirm = false;
    context.probeAnswered = false;
    context.serverModeResult = false;
    context.peerKey = {};
}

void handOver(RendezvousContext& context)
{
    RendezvousConnection connection;
    connection.socket = std::move(context.socket);
    connection.peerAddress = context.peerAddress;
    connection.localAddress = context.localAddress;
    connection.peerId = context.peerId;
    const auto text = reinterpret_cast<const char*>(context.peerText.data());
    // The peer text is cut at its first zero byte, so it is at most 37 bytes.
    connection.peerText.assign(text, strnlen(text, context.peerText.size()));
    connection.ownSessionKey = context.ownSessionKey;
    connection.peerKey = context.peerKey;
    connection.serverModeResult = context.serverModeResult;
    if (context.callbacks.connectionAvailable != nullptr)
        context.callbacks.connectionAvailable(std::move(connection), context.user);
}

void runSession(RendezvousContext& context)
{
    clearSessionState(context);
    // Each session gets a fresh queue, because the previous session closed its own.
    context.sendQueue.emplace();
    context.heardNow();
    if (context.callbacks.started != nullptr)
        context.callbacks.started(context.user);

    std::thread sender, receiver, keepalive;
    StoppableWait sessionEnded;
    int error = startThread(sender, senderThread, std::ref(context));
    if (error == 0)
        error = startThread(receiver, receiverThread, std::ref(context));
    if (error == 0)
        error = startThread(keepalive, keepaliveThread, std::ref(context), std::ref(sessionEnded));
    if (error != 0) {
        // The session cannot run without all three; those that started see it failed.
        rendezvousLog(context.callbacks.log, kThreadStartFailure, "rendezvous session", error,
                      systemErrorText(error).c_str());
        context.failed = true;
    }
    // The order of joining matters: the receiver ends first, then sessionEnded wakes the
    // keep-alive thread out of its pause, and only then is the queue closed, so the sender ends
    // after the items already queued.
    if (receiver.joinable())
        receiver.join();
    sessionEnded.stop();
    if (keepalive.joinable())
        keepalive.join();
    context.sendQueue->close();
    if (sender.joinable())
        sender.join();

    if (context.sentConfirm && context.receivedConfirm)
        handOver(context);
    // After a hand-over the socket has been moved away, so this close acts only on a socket that
    // was kept.
    context.socket.close();

    clearSessionState(context);
    context.ownSessionKey = {};
    if (context.callbacks.stopped != nullptr)
        context.callbacks.stopped(context.user);
}

} // namespace

void rendezvousMainThread(RendezvousContext& context)
{
    while (!context.isStopped()) {
        // A failed handshake waits retryDelay, 10 seconds, unless a stop comes first.
        if (rendezvousHandshake(context))
            runSession(context);
        else
            context.pauseUnlessStopped(retryDelay);
    }
}
