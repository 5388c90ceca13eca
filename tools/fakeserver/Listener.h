#pragma once

#include "fakeserver/Socket.h"
#include "fakeserver/Wakeup.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace fakeserver {

// A listening TCP socket with a thread that hands every accepted socket (non-blocking, without
// send delay) to a callback, until stop().
class Listener {
public:
    using AcceptCallback = std::function<void(UniqueFd)>;

    // Binds at once; throws when the address cannot be bound.
    Listener(const std::string& address, std::uint16_t port, AcceptCallback onAccept);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends the thread and closes the listening socket.
    void stop();

private:
    void run();

    UniqueFd socket_;
    std::uint16_t port_;
    AcceptCallback onAccept_;
    Wakeup wakeup_;
    std::thread thread_;
};

}  // namespace fakeserver
