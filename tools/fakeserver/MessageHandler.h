#pragma once

#include "fakeserver/Message.h"

namespace fakeserver {

class ServerConnection;

// What the server does with the messages of a connection. Every handler of a server sees every
// message, on the connection's own thread, after the message has been recorded; it answers
// through the connection. A handler is shared by all connections and must be thread-safe.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void received(ServerConnection& connection, const Message& message) = 0;
    // The connection has ended: called once, on its thread, after its last message and before
    // it counts as closed, so that a handler can forget the connection in time.
    virtual void closed(ServerConnection&) {}
};

}  // namespace fakeserver
