#pragma once
// One rendezvous attempt run on its own main thread, with every callback recorded.

#include "net/rendezvous/RendezvousContext.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RegisteredCall {
    std::uint32_t word;
    std::uint8_t result;
};
struct WrongPinCall {
    RendezvousId id;
    RendezvousPin pin;
};

class Attempt {
public:
    // An attempt of `ownId` for `wantedId`/`wantedPin` with the server at host:port. The
    // started callback asks for the wanted peer; the stopped callback ends the attempt.
    Attempt(const RendezvousId& ownId, const RendezvousPin& ownPin, const RendezvousId& wantedId,
            const RendezvousPin& wantedPin, const std::string& host, std::uint16_t port);
    ~Attempt();

    RendezvousContext& context() { return rendezvous; }
    void run();
    // Sets the stop request and joins the main thread.
    void stop();

    // Waits up to `limit` for `done` to hold of the recorded calls.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

    // Recorded calls; read them under lock() or after stop().
    std::mutex& lock() { return recordLock; }
    int started = 0;
    int stopped = 0;
    std::vector<RegisteredCall> registered;
    std::vector<WrongPinCall> wrongPins;
    std::optional<RendezvousConnection> connection;
    std::vector<std::string> logLines;

private:
    static void onStarted(void* user);
    static void onStopped(void* user);
    static void onRegistered(void* user, std::uint32_t word, std::uint8_t result);
    static void onWrongPin(const RendezvousId& id, const RendezvousPin& pin, void* user);
    static void onConnection(RendezvousConnection connection, void* user);
    void record(const std::function<void()>& change);

    RendezvousContext rendezvous;
    std::thread mainThread;
    std::mutex recordLock;
    std::condition_variable changed;
};
