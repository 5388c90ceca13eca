#pragma once
// The rendezvous server's addresses. Its name is looked up on a detached thread of its own,
// so that no thread that a stop waits for ever waits for the name service: whoever waits for
// the addresses can be let go at once, and the look-up thread, which holds its own state,
// ends when the look-up does.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using RendezvousServerAddresses = std::vector<sockaddr_storage>;

inline constexpr std::size_t rendezvousMaxHostLength = 254;
inline constexpr std::size_t rendezvousMaxPortLength = 8;

// Whether the rendezvous server's name and port are short enough to be tried (254 bytes of
// host, 8 of port).
bool rendezvousServerNameFits(std::string_view host, std::string_view port);

// The IPv4 addresses that `host` and `port` resolve to, by a blocking look-up; none when the
// name does not fit or does not resolve.
RendezvousServerAddresses rendezvousResolveServer(const std::string& host, const std::string& port);

class RendezvousServerLookup {
public:
    using Resolve = std::function<RendezvousServerAddresses()>;

    // Runs `resolve` on a detached thread; nothing, with `error` set to the error number,
    // when the thread cannot start.
    static std::shared_ptr<RendezvousServerLookup> start(Resolve resolve, int& error);

    // The addresses, waiting at most `limit` for them; none when the limit passed first or
    // the waits were ended.
    std::optional<RendezvousServerAddresses> await(std::chrono::milliseconds limit);
    // Ends every wait, now and later, at once; the look-up runs on to its end unheeded.
    void endWaits();

private:
    void finish(RendezvousServerAddresses found);

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool waitsEnded = false;
    RendezvousServerAddresses addresses;
};
