#pragma once

#include "fakeserver/Hello.h"
#include "fakeserver/MessageHandler.h"

#include <mutex>

namespace fakeserver {

struct ConnectionBehaviour {
    HelloFields hello;
    // Answer a well-formed login with the hello.
    bool helloOnLogin = true;
    // Answer each ping with a ping acknowledgement.
    bool answerPings = true;
};

// The server's side of the connection-level messages: the hello after the login, and the
// answers to pings.
class ConnectionLevelHandler final : public MessageHandler {
public:
    explicit ConnectionLevelHandler(ConnectionBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

    void setBehaviour(ConnectionBehaviour behaviour);
    void received(ServerConnection& connection, const Message& message) override;

private:
    ConnectionBehaviour behaviour() const;

    mutable std::mutex mutex_;
    ConnectionBehaviour behaviour_;
};

}  // namespace fakeserver
