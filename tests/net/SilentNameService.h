#pragma once
// A name service that never answers, for a process that has mount and network namespaces of
// its own: /etc/resolv.conf is replaced by one naming a server on loopback that takes every
// query and answers none, so that a look-up of any name that is not an address waits 30
// seconds for each of its attempts.

#include <chrono>
#include <functional>
#include <string>

namespace nettest {

class SilentNameService {
public:
    // `attempts`: how often the resolver asks again, 30 seconds each time, before it gives up.
    explicit SilentNameService(int attempts = 1);
    ~SilentNameService();
    SilentNameService(const SilentNameService&) = delete;
    SilentNameService& operator=(const SilentNameService&) = delete;

    // Whether the name service is silenced (else the namespaces were not private, or not root).
    bool ready() const { return server >= 0; }
    // Waits until a query arrives; false when none came within `limit`.
    bool queried(std::chrono::milliseconds limit) const;
    // Answers one query that arrives within `limit` with "no such name", which ends its
    // look-up; false when none came.
    bool answerOne(std::chrono::milliseconds limit) const;

    // A name that is looked up, and never answered.
    static constexpr const char* slowName = "slow-server.example";

private:
    int server = -1;
};

// Runs `body` in a child process whose name service never answers: "" or what failed there,
// "skipped" when the child could not silence it (not root). The child has private mount and
// network namespaces and no thread but the one that runs `body`.
std::string withSilentNameService(const std::function<std::string(const SilentNameService&)>& body);

} // namespace nettest
