#pragma once
// The record of one rendezvous attempt: filled by its owner, shared by the attempt's main,
// sender, receiver and keep-alive threads, and handed back through the callbacks. One
// context serves one wanted peer for one attempt.

#include "app/StoppableWait.h"
#include "net/rendezvous/RendezvousPackets.h"
#include "net/rendezvous/RendezvousSendQueue.h"
#include "net/rendezvous/RendezvousServerLookup.h"
#include "net/rendezvous/RendezvousSocket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What a punched path hands on: the socket (now the callee's) and what both ends agreed.
struct RendezvousConnection {
    RendezvousSocket socket;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    RendezvousId peerId{};
    std::string peerText; // the peer's text field up to its first zero, at most 37 bytes
    RendezvousKey ownSessionKey{};
    RendezvousKey peerKey{};
    bool serverModeResult = false; // true: wait for the peer's transport connection
};

// Called on the attempt's threads; any of them may be left out.
struct RendezvousCallbacks {
    void (*wrongPin)(const RendezvousId& peerId, const RendezvousPin& pin, void* user) = nullptr;
    void (*log)(const char* text) = nullptr;
    void (*started)(void* user) = nullptr;
    void (*stopped)(void* user) = nullptr;
    void (*connectionAvailable)(RendezvousConnection connection, void* user) = nullptr;
    const char* (*roleText)() = nullptr;
    void (*registered)(void* user, std::uint32_t registrationWord, std::uint8_t result) = nullptr;
};

struct RendezvousContext {
    std::atomic<bool> failed{false};          // the session failed: send or receive error, silence
    std::atomic<bool> sentConfirm{false};     // this side sent a probe answer or a done
    std::atomic<bool> receivedConfirm{false}; // this side received a probe answer or a done
    std::uint8_t mode = 0;
    std::uint8_t keepAliveSeconds = 10;
    void* user = nullptr;
    RendezvousCallbacks callbacks;
    // The running session's queue: made anew for each session, which ends its sender by
    // closing it.
    std::optional<RendezvousSendQueue> sendQueue{std::in_place};

    RendezvousIdentity own;
    std::uint32_t registrationWord = 0;
    // The peer this attempt is for: only its probes, answers and wrong-pin refusals count.
    RendezvousIdentity wanted;

    RendezvousSocket socket;
    sockaddr_storage serverAddress{}; // where the last registration answer came from
    std::uint32_t sessionId = 0;
    std::atomic<bool> probeAnswered{false};    // a probe answer or a done has been queued
    std::atomic<bool> serverModeResult{false}; // true: this side waits for the transport connection
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    RendezvousText peerText{};
    RendezvousId peerId{};
    RendezvousKey peerKey{};
    RendezvousKey ownSessionKey{};
    std::atomic<std::chrono::steady_clock::rep> lastHeard{0}; // last keep-alive answer

    // The rendezvous server's addresses, looked up by the owner: the attempt's threads never
    // wait for the name service.
    RendezvousServerAddresses serverAddresses;

    // Whether the session's threads are to end: stopped, failed, or both confirms in.
    bool sessionOver() const { return isStopped() || failed || (sentConfirm && receivedConfirm); }
    void heardNow() { lastHeard = std::chrono::steady_clock::now().time_since_epoch().count(); }

    // Ends the attempt, from any thread: the pause before a new registration ends at once,
    // the other threads at their next look.
    void stop() { stopPause.stop(); }
    bool isStopped() const { return stopPause.isStopped(); } // without a lock, for the loops
    // The pause between registration attempts; true when a stop ended it.
    bool pauseUnlessStopped(std::chrono::seconds limit) { return stopPause.waitFor(limit); }

private:
    StoppableWait stopPause;
};

// Formats into 1024 bytes and hands the text to the log callback, when there is one.
void rendezvousLog(void (*log)(const char* text), const char* format, ...) __attribute__((format(printf, 2, 3)));

// Queues the request for the wanted peer to the rendezvous server (what the owner's started
// callback does).
void rendezvousQueueConnectRequest(RendezvousContext& context);
