#pragma once

#include "fakeserver/Hello.h"
#include "fakeserver/MessageHandler.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace fakeserver {

// Messages of one type, each with a payload of `payloadLength` bytes of the letter 'A' (so
// that they compress well), sent `count` times.
struct MessageBurst {
    std::uint8_t type = 0;
    std::uint32_t payloadLength = 0;
    std::uint32_t count = 1;
};

struct ConnectionBehaviour {
    HelloFields hello;
    // Answer a well-formed login with the hello.
    bool helloOnLogin = true;
    // Keep the hellos of the logins until releaseHeldHellos(); later logins are answered at once.
    bool holdHello = false;
    // Sent right after each hello, in order.
    std::vector<MessageBurst> afterHello;
    // Answer each ping with a ping acknowledgement.
    bool answerPings = true;
};

// The server's side of the connection-level messages: the hello after the login (with what
// follows it), and the answers to pings.
class ConnectionLevelHandler final : public MessageHandler {
public:
    explicit ConnectionLevelHandler(ConnectionBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

    void setBehaviour(ConnectionBehaviour behaviour);
    void received(ServerConnection& connection, const Message& message) override;
    void closed(ServerConnection& connection) override;
    // Sends the hellos held so far and holds none from now on.
    void releaseHeldHellos();

private:
    ConnectionBehaviour behaviour() const;

    mutable std::mutex mutex_;
    ConnectionBehaviour behaviour_;
    bool released_ = false;
    std::vector<ServerConnection*> held_; // logged in, still without their hello
};

}  // namespace fakeserver
